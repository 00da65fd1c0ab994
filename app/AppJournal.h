// The window program's traffic journal: one for the process, recording while its window is open.

// Made when the journal window first opens and kept until the program ends,
// so that a window opened again shows what it showed.
//
// The window's requests, the scan and the monitor ask for the observer each
// time they start a piece of work, from any thread:
//     link.SetObserver(AppJournalObserver(device));
// With the journal window closed it is empty, and the link records nothing.
#ifndef ULMAR_APP_APPJOURNAL_H
#define ULMAR_APP_APPJOURNAL_H

#include "detector/DetectorLink.h"

#include <memory>
#include <string>

class Journal;

// line: the port as the user named it, which the journal shows with each
// exchange and under which it keeps the line's health.
ExchangeObserver AppJournalObserver(std::string line);
ExchangeObserver AppJournalObserver();  // of no line named

// The journal window's side: the journal, made on the first call.
std::shared_ptr<Journal> AppJournal();
// Recording on while the journal window is open. Work already going on
// stops recording when it is switched off.
void SetAppJournalRecording(bool on);

#endif
