// The message the window and the command line show for each request error code.
#include "detector/ErrorTexts.h"

#include "detector/Protocol.h"

const char* ErrorText(unsigned short code)
{
    switch (code) {
    case ERR_READ:
        return "  Сбой чтения. Проверьте \nномер порта, адрес и скорость.";
    case ERR_CREATE:
        return "Не создать соединение по MODBUS RTU";
    case ERR_ADDRESS:
        return "Ошибка в адресе извещателя";
    case ERR_CONNECT:
        return "Невозможно соединиться с ведомым";
    case ERR_WRITE_LINK:
        return "Ошибка записи параметров";
    case ERR_STANDBY:
        return "Ошибка установки Дежурного режима по адресу";
    default:
        return "Неизвестная ошибка";
    }
}
