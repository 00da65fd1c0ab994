// The sentences of a site file's faults.
#include "site/SiteFileResult.h"

#include "site/SiteList.h"

namespace {

// Every fault sentence names the file through this one wrapper, so the path always appears the
// same way: passed through VisibleText and set in «» quotes.
std::string Quoted(const std::string& path)
{
    return "«" + VisibleText(path) + "»";
}

}  // namespace

std::string SiteFaultText(SiteFault fault, const std::string& path, const std::string& detail)
{
    // Shared opening for most faults; NotSiteFile, DiskFull, IoError and QueueFull build their own
    // sentence around Quoted(path) instead.
    const std::string file = "Файл объекта " + Quoted(path);
    std::string text;
    switch (fault) {
    // None returns at once with an empty string, skipping the detail and the full stop, which
    // matches SiteResult's empty message when all went well.
    case SiteFault::None: return std::string();
    case SiteFault::NotFound: text = file + " не найден"; break;
    case SiteFault::NotSiteFile: text = Quoted(path) + " — не файл объекта; он не изменён"; break;
    case SiteFault::NewerVersion:
        text = file + " записан более новой версией программы; он не изменён: откройте его той версией";
        break;
    case SiteFault::Damaged: text = file + " повреждён; он не изменён"; break;
    case SiteFault::Busy: text = file + " занят другой программой"; break;
    case SiteFault::DiskFull: text = "Диск заполнен: запись в файл объекта " + Quoted(path) + " не удалась"; break;
    case SiteFault::ReadOnly: text = file + " нельзя записать: файл или его носитель только для чтения"; break;
    case SiteFault::Removed: text = file + " удалён или перемещён во время работы"; break;
    case SiteFault::IoError:
        text = "Ошибка ввода-вывода в файле объекта " + Quoted(path) + " (носитель извлечён или неисправен?)";
        break;
    case SiteFault::QueueFull:
        text = "Запись в файл объекта " + Quoted(path) + " не успевает за событиями";
        break;
    case SiteFault::Exists: text = file + " уже есть; он не изменён: укажите новое имя"; break;
    }
    // Detail goes in brackets before the full stop: Exists with detail "x" ends "…укажите новое
    // имя (x)."
    if (!detail.empty())
        text += " (" + detail + ")";
    return text + ".";
}

// Pairs the typed fault with its sentence, so callers test Ok() on the fault and show message as
// is.
SiteResult SiteFailure(SiteFault fault, const std::string& path, const std::string& detail)
{
    return {fault, SiteFaultText(fault, path, detail)};
}
