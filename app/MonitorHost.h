// What the line monitor's window needs from the window that opens it.

// The main window implements it, so that the monitor's window knows only
// this and never the main window itself. The host tells the monitor's
// window when it goes (MonitorWindow::FrameGone); after that nothing here
// is called.
#ifndef ULMAR_APP_MONITORHOST_H
#define ULMAR_APP_MONITORHOST_H

#include "app/LineChoice.h"

#include <vector>

struct ScanFinding;

class MonitorHost
{
public:
    // The detectors the last line scan found, every one as probed.
    virtual const std::vector<ScanFinding>& LastScanFindings() const = 0;
    // The lines it offers (the ports found, the network line); none: the
    // monitor watches only the line it was opened on.
    virtual std::vector<LineChoice> OfferedLines() const { return {}; }
    // The box of one request error code, over the host window.
    virtual void ShowError(unsigned short code) = 0;
    // The monitor's window is being destroyed.
    virtual void MonitorClosed() = 0;

protected:
    ~MonitorHost() = default;
};

#endif
