// A screen reader's view of a list in the program's window, read over
// AT-SPI as one reads it (another process, on the accessibility bus): the
// cells of the window's Nth table, one row a line, the cells apart by tabs,
// a check box cell as "[x]" or "[ ]".
//   atspi_reader PID TITLE [N]
// Exit 0 with the rows, 1 when the program, its window or the table is not
// there, 2 on a bad call.
#include <atspi/atspi.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Depth-first, in the order the toolkit gives its children.
AtspiAccessible* NthTable(AtspiAccessible* node, int& left, int depth)
{
    if (depth > 30)
        return nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, nullptr);
    if (role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE) {
        if (left-- == 0)
            return static_cast<AtspiAccessible*>(g_object_ref(node));
        return nullptr;  // a table's cells hold no other table
    }
    const gint children = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (child == nullptr)
            continue;
        AtspiAccessible* found = NthTable(child, left, depth + 1);
        g_object_unref(child);
        if (found != nullptr)
            return found;
    }
    return nullptr;
}

AtspiAccessible* Window(int pid, const std::string& title)
{
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* window = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint a = 0; a < apps && window == nullptr; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (app == nullptr)
            continue;
        if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
            const gint windows = atspi_accessible_get_child_count(app, nullptr);
            for (gint w = 0; w < windows && window == nullptr; ++w) {
                AtspiAccessible* each = atspi_accessible_get_child_at_index(app, w, nullptr);
                if (each == nullptr)
                    continue;
                gchar* name = atspi_accessible_get_name(each, nullptr);
                if (name != nullptr && title == name)
                    window = static_cast<AtspiAccessible*>(g_object_ref(each));
                g_free(name);
                g_object_unref(each);
            }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return window;
}

// GTK's check box cells offer "toggle" and are never marked checkable.
bool IsCheckBox(AtspiAccessible* cell, AtspiStateSet* states)
{
    if (states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_CHECKABLE))
        return true;
    AtspiAction* action = atspi_accessible_get_action_iface(cell);
    if (action == nullptr)
        return false;
    bool toggles = false;
    const gint actions = atspi_action_get_n_actions(action, nullptr);
    for (gint i = 0; i < actions && !toggles; ++i) {
        gchar* name = atspi_action_get_action_name(action, i, nullptr);
        toggles = name != nullptr && std::string(name) == "toggle";
        g_free(name);
    }
    g_object_unref(action);
    return toggles;
}

std::string CellText(AtspiAccessible* cell)
{
    AtspiStateSet* states = atspi_accessible_get_state_set(cell);
    std::string text;
    if (IsCheckBox(cell, states)) {
        text = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_CHECKED) ? "[x]"
                                                                                          : "[ ]";
    } else {
        gchar* name = atspi_accessible_get_name(cell, nullptr);
        text = name != nullptr ? name : "";
        g_free(name);
    }
    if (states != nullptr)
        g_object_unref(states);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: atspi_reader PID TITLE [N]\n");
        return 2;
    }
    // A program that stops answering must not hold the test.
    alarm(20);
    const int pid = std::atoi(argv[1]);
    int left = argc == 4 ? std::atoi(argv[3]) : 0;
    if (atspi_init() < 0) {
        std::fprintf(stderr, "atspi_reader: no accessibility bus\n");
        return 1;
    }
    atspi_set_timeout(5000, 10000);
    AtspiAccessible* window = Window(pid, argv[2]);
    if (window == nullptr) {
        std::fprintf(stderr, "atspi_reader: no window «%s» of process %d\n", argv[2], pid);
        return 1;
    }
    AtspiAccessible* table = NthTable(window, left, 0);
    g_object_unref(window);
    if (table == nullptr) {
        std::fprintf(stderr, "atspi_reader: the window has no such table\n");
        return 1;
    }
    AtspiTable* cells = atspi_accessible_get_table_iface(table);
    const gint rows = cells != nullptr ? atspi_table_get_n_rows(cells, nullptr) : -1;
    const gint columns = cells != nullptr ? atspi_table_get_n_columns(cells, nullptr) : -1;
    for (gint r = 0; r < rows; ++r) {
        std::string line;
        for (gint c = 0; c < columns; ++c) {
            AtspiAccessible* cell = atspi_table_get_accessible_at(cells, r, c, nullptr);
            if (c != 0)
                line += '\t';
            if (cell != nullptr) {
                line += CellText(cell);
                g_object_unref(cell);
            }
        }
        std::printf("%s\n", line.c_str());
    }
    if (cells != nullptr)
        g_object_unref(cells);
    g_object_unref(table);
    atspi_exit();
    return rows < 0 ? 1 : 0;
}
