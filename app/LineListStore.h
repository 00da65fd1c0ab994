// The lines lists' store (the scan's dialog, the monitor's window): every
// change of a cell, the program's or a click on a check box, is told as a
// change of its row. GTK refreshes what assistive technology reads of a row
// (a cell's text, a check box's state) only then; a change of one value
// alone only redraws it, and a screen reader goes on reading the old one.
#ifndef ULMAR_APP_LINELISTSTORE_H
#define ULMAR_APP_LINELISTSTORE_H

#include <wx/dataview.h>

class LineListStore : public wxDataViewListStore
{
public:
    bool SetValueByRow(const wxVariant& value, unsigned row, unsigned col) override
    {
        if (!wxDataViewListStore::SetValueByRow(value, row, col))
            return false;
        // Sends the list a value change of no column: handlers of a
        // column's change look at the column.
        RowChanged(row);
        return true;
    }
};

// Gives `list` a LineListStore; before its columns are added.
inline void UseLineListStore(wxDataViewListCtrl* list)
{
    LineListStore* store = new LineListStore;
    list->AssociateModel(store);
    store->DecRef();
}

#endif
