// Each command's look in the window and the texts of its confirmations.
#include "detector/CommandTexts.h"

#include "detector/Protocol.h"

CommandLook LookOfCommand(int command)
{
    // Each initializer follows CommandLook's order: bit pattern, address panel, new-link panel,
    // instructions, send enabled, then the description.
    switch (command) {
    case CMD_READ_STATE:
        return {true, true, false, false, true,
                "Чтение регистра состояния\nвыбранного извещателя и вывод\n"
                "в виде значений битов и параметров:"};
    case CMD_WRITE_LINK:
        return {false, true, true, false, true, ""};
    case CMD_STANDBY_ONE:
        return {false, true, false, false, true,
                "Команда переводит заданный извещатель в Дежурный режим. \n\n"
                "Укажите адрес извещателя и произведите перевод.\n"};
    // Only this case hides the address panel, and its description begins and ends with blank
    // lines.
    case CMD_STANDBY_ALL:
        return {false, false, false, false, true,
                "\nКоманда сбрасывает состояние всех извещателей в Дежурный режим.\n\n"};
    // Any number not listed lands here, CMD_NONE included. It is the only look with instructions
    // shown and sending disabled.
    default:
        return {false, true, false, true, false, ""};
    }
}

std::string LinkWrittenText(int newBaudRate, int stopBits, int slaveAddress)
{
    // The pieces are joined as they are: two blanks meet before "СтопБитов".
    return std::string("Установлены \n Скорость ") + std::to_string(newBaudRate) +
           " бит/сек , " + " СтопБитов " + std::to_string(stopBits) +
           " , Адрес извещателя " + std::to_string(slaveAddress);
}

std::string StandbyOneText(int slaveAddress)
{
    // The extra " " and the trailing blanks give double spaces. Address 5 yields "адресом  5
    // переведен".
    return std::string("Извещатель с адресом ") + " " + std::to_string(slaveAddress) +
           "  переведен в Дежурный режим";
}

const char* StandbyAllText()
{
    return "Все извещатели переведены в Дежурный режим";
}

std::string AnswersAtNewText(int newBaudRate, int stopBits, int slaveAddress)
{
    // Unlike LinkWrittenText, these pieces carry single blanks only.
    return "Извещатель отвечает с новыми параметрами: Скорость " + std::to_string(newBaudRate) +
           " бит/сек, СтопБитов " + std::to_string(stopBits) + ", Адрес извещателя " +
           std::to_string(slaveAddress);
}

std::string WithoutBlanksAround(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    // An empty or all-blank text returns "", so npos never reaches substr.
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    // A non-blank exists here, so last >= first. For example, " ab\n" gives first 1 and last 2, so
    // two characters: "ab".
    return text.substr(first, last - first + 1);
}
