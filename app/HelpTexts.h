// The fixed texts of the help menu's boxes, as UTF-8.
#ifndef ULMAR_APP_HELPTEXTS_H
#define ULMAR_APP_HELPTEXTS_H

extern const char* const kAboutText;
extern const char* const kAboutCaption;
extern const char* const kAgreementText;
extern const char* const kAgreementCaption;
// The numbered steps shown in the main window until a command is chosen.
extern const char* const kInstructionsText;

#endif
