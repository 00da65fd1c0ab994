/*
 * Fixed help texts of ulmar-cli in Russian: one per subcommand plus an overview of them all.
 * HelpText returns one by Subcommand, and any value without its own case gets the overview. The
 * texts are string literals, so the returned pointers stay valid for the whole program.
 */
#include "cli/CliHelp.h"

namespace {

const char* kOverview =
    "Использование: ulmar-cli КОМАНДА [ПАРАМЕТРЫ]\n"
    "Команды извещателям пламени на линии RS-485 (Modbus RTU) из терминала.\n"
    "\n"
    "Команды:\n"
    "  ports        COM порты, которые можно открыть сейчас\n"
    "  read         чтение регистра состояния извещателя (команда 0х04)\n"
    "  set-link     запись параметров связи и адреса извещателя (команда 0х06)\n"
    "  standby      установка Дежурного режима: одного извещателя или всех\n"
    "  scan         поиск извещателей на линии\n"
    "  commission   адреса новым извещателям, одному за другим\n"
    "\n"
    "Общие параметры:\n"
    "  --port ПОРТ     COM порт, как его называет окно программы (COM3), или\n"
    "                  устройство (/dev/ttyUSB0, /dev/serial/by-id/...). В скриптах\n"
    "                  лучше /dev/serial/by-id/: номера COM сдвигаются, когда\n"
    "                  преобразователи подключают и отключают. Без --port берётся\n"
    "                  единственный найденный порт. Линия в сети: tcp://УЗЕЛ[:ПОРТ]\n"
    "                  (шлюз Modbus TCP, порт 502), rtu+tcp://УЗЕЛ:ПОРТ (сервер\n"
    "                  последовательных портов, кадры RTU как есть) или\n"
    "                  rfc2217://УЗЕЛ:ПОРТ (telnet с управлением портом, RFC 2217).\n"
    "  --speed S       скорость линии: 1200, 2400, 4800, 9600, 19200 или 38400 бит/сек\n"
    "                  (по умолчанию 19200)\n"
    "  --stop-bits B   стоп-битов: 1 или 2 (по умолчанию 2)\n"
    "  --address A     адрес извещателя: 1-247 (по умолчанию 1)\n"
    "  --json          один объект JSON на строку\n"
    "  -h, --help      эта справка; ulmar-cli КОМАНДА --help - справка команды\n"
    "\n"
    "Коды выхода: 0 - выполнено; 1 - запрос не прошёл или поиск ничего не нашёл;\n"
    "2 - неверный вызов; 3 - порт занят или не найден; 130 - прервано (Ctrl+C).\n"
    "\n"
    "Пример:\n"
    "  ulmar-cli read --port /dev/ttyUSB0 --address 5\n";

// ports takes only --json; it lists the same ports as the window's port search.
const char* kPorts =
    "Использование: ulmar-cli ports [--json]\n"
    "COM порты, которые можно открыть сейчас, по одному в строке: COM имя,\n"
    "устройство и что к нему подключено. Тот же список, что у поиска портов в окне.\n"
    "\n"
    "Пример:\n"
    "  ulmar-cli ports\n";

// read makes one read of the status register with Modbus function 0x04, at the shared options'
// address, speed and stop bits.
const char* kRead =
    "Использование: ulmar-cli read [--port ПОРТ] [--speed S] [--stop-bits B]\n"
    "                              [--address A] [--json]\n"
    "Чтение регистра состояния извещателя (команда 0х04): биты регистра, тип\n"
    "извещателя и его состояние.\n"
    "\n"
    "Пример:\n"
    "  ulmar-cli read --port COM3 --address 5 --speed 9600 --stop-bits 1\n";

// set-link requires --to-address, --to-speed and --to-stop-bits. After the write (function 0x06)
// the detector is read with the new values, and exit code 1 means the write was confirmed but no
// answer came back.
const char* kSetLink =
    "Использование: ulmar-cli set-link [--port ПОРТ] [--speed S] [--stop-bits B]\n"
    "                                  [--address A] --to-address N --to-speed S\n"
    "                                  --to-stop-bits B [--json]\n"
    "Записывает извещателю с адресом A новые адрес, скорость и стоп-биты\n"
    "(команда 0х06), затем читает его с новыми параметрами. Код выхода 1, если\n"
    "запись подтверждена, но с новыми параметрами извещатель не отвечает.\n"
    "\n"
    "Пример (извещатель с завода: адрес 1, 19200 бит/сек, 2 стоп-бита):\n"
    "  ulmar-cli set-link --port /dev/ttyUSB0 --to-address 5 --to-speed 9600 --to-stop-bits 1\n";

// standby needs exactly one of --address or --all. --all is a broadcast: no detector answers it,
// and only those listening at the given speed and stop bits take it.
const char* kStandby =
    "Использование: ulmar-cli standby [--port ПОРТ] [--speed S] [--stop-bits B]\n"
    "                                 (--address A | --all) [--json]\n"
    "Переводит в Дежурный режим извещатель с адресом A или, с --all, все\n"
    "извещатели линии, что слушают на этих скорости и стоп-битах (широковещательная\n"
    "команда, без ответа). Один из --address и --all нужен обязательно.\n"
    "\n"
    "Примеры:\n"
    "  ulmar-cli standby --port COM3 --address 5\n"
    "  ulmar-cli standby --port COM3 --all --speed 9600 --stop-bits 1\n";

// scan defaults to addresses 1-247, all six speeds, stop bits 2 then 1, and a 20 ms turnaround.
// Ctrl+C prints what was found with exit 130; nothing found gives 1.
const char* kScan =
    "Использование: ulmar-cli scan [--port ПОРТ] [--from A] [--to B]\n"
    "                              [--speeds 1200,2400,...] [--stop-bits 2,1]\n"
    "                              [--turnaround MS] [--first] [--json]\n"
    "Ищет извещатели на линии: каждый адрес от A до B (по умолчанию 1-247) на\n"
    "каждой скорости (по умолчанию все шесть) и каждом числе стоп-битов (по\n"
    "умолчанию 2 и 1). --turnaround - сколько ждать ответа после запроса\n"
    "(по умолчанию 20 мс); --first - остановиться на первом найденном.\n"
    "На терминале показывает ход поиска и оставшееся время. Ctrl+C останавливает\n"
    "поиск и выводит, что найдено (код выхода 130). Ничего не найдено - код 1.\n"
    "\n"
    "Пример:\n"
    "  ulmar-cli scan --port /dev/ttyUSB0 --from 1 --to 40 --speeds 19200,9600\n";

// commission waits for a detector at the factory settings (address 1, 19200, 2 stop bits). So when
// those settings are kept, the first address must be 2 or more. --count ends after K detectors,
// and Ctrl+C ends after the one in progress.
const char* kCommission =
    "Использование: ulmar-cli commission [--port ПОРТ] --first-address N [--count K]\n"
    "                                    [--to-speed S] [--to-stop-bits B]\n"
    "                                    [--log ФАЙЛ] [--json]\n"
    "Даёт адреса новым извещателям, одному за другим. Ждёт извещатель с заводскими\n"
    "параметрами (адрес 1, 19200 бит/сек, 2 стоп-бита), записывает ему следующий\n"
    "свободный адрес начиная с N и выбранные скорость и стоп-биты (по умолчанию\n"
    "заводские), проверяет чтением и пишет строку в журнал (CSV). Занятый адрес\n"
    "пропускается. С заводскими скоростью и стоп-битами N от 2.\n"
    "Подключайте новые извещатели по одному: два новых извещателя на линии\n"
    "сразу получили бы один и тот же адрес. --count K - закончить после K\n"
    "извещателей; Ctrl+C - закончить после извещателя, что в работе.\n"
    "\n"
    "Пример:\n"
    "  ulmar-cli commission --port /dev/ttyUSB0 --first-address 2 --count 40 --log site.csv\n";

}  // namespace

const char* HelpText(Subcommand subcommand)
{
    switch (subcommand) {
    case Subcommand::Ports: return kPorts;
    case Subcommand::Read: return kRead;
    case Subcommand::SetLink: return kSetLink;
    case Subcommand::Standby: return kStandby;
    case Subcommand::Scan: return kScan;
    case Subcommand::Commission: return kCommission;
    // Any Subcommand with no help text of its own, None included, lands here and gets the
    // overview.
    default: return kOverview;
    }
}
