// What each command shows: the look of the window when it is chosen, and
// the texts of its confirmations. All texts are UTF-8.
#ifndef ULMAR_DETECTOR_COMMANDTEXTS_H
#define ULMAR_DETECTOR_COMMANDTEXTS_H

#include <string>

// The window's look for one entry of the command choice. Controls not named
// here (type text, state rows, result text) are hidden for every command.
struct CommandLook {
    bool bitPattern;      // shown with an empty label
    bool addressPanel;
    bool newLinkPanel;
    bool instructions;
    bool sendEnabled;
    const char* description;  // "" empties it
};

// Numbers outside CMD_NONE..CMD_STANDBY_ALL get the look of CMD_NONE.
CommandLook LookOfCommand(int command);

std::string LinkWrittenText(int newBaudRate, int stopBits, int slaveAddress);
std::string StandbyOneText(int slaveAddress);
const char* StandbyAllText();
// The text without the blanks the window puts around it (tab, line feed,
// carriage return, space); inner ones stay.
std::string WithoutBlanksAround(const std::string& text);

// Under the write-failure box, when the echo was lost but the detector
// answers at the values just written.
std::string AnswersAtNewText(int newBaudRate, int stopBits, int slaveAddress);

#endif
