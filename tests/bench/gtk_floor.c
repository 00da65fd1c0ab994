/* The floor of the window's cost: a window made directly with GTK 3, empty,
   or (built with ULMAR_FLOOR_CONTROLS) holding the program's controls at the
   same places, with the same fonts, texts and compact style. Like the
   program it names itself at its first paint, so that the start-up bench
   can time it. */
#include "app/CompactStyleCss.h"
#include "ulmar_version.h"

#include <gtk/gtk.h>

/* The version after " v." marks a painted window; only the draw handler puts it in the title, so a
   title that shows it proves at least one draw has run. */
static const char kTitle[] = "GTK floor v." ULMAR_VERSION_TEXT;

/* Runs on every draw of the window; the comparison means the title is set on the first draw only,
   and later redraws find it already matching. Returning FALSE lets GTK go on drawing the window's
   children. */
static gboolean OnDraw(GtkWidget* window, cairo_t* cr, gpointer data)
{
    (void)cr;
    (void)data;
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(window)), kTitle) != 0)
        gtk_window_set_title(GTK_WINDOW(window), kTitle);
    return FALSE;
}

#ifdef ULMAR_FLOOR_CONTROLS

/* The program's fonts by name: n = normal, b = bold, i = italic; then the
   size in points. The face is Arial unless said otherwise. */
static const char kFonts[] =
    "window.ulmar-floor { font: 10pt Arial; background-color: #f6f5f4; }\n"
    "#n9 { font: 9pt Arial; }\n"
    "#n10 { font: 10pt Arial; }\n"
    "#b10 { font: bold 10pt Arial; }\n"
    "#b10sans { font: bold 10pt Sans; }\n"
    "#b11 { font: bold 11pt Arial; }\n"
    "#b12 { font: bold 12pt Arial; }\n"
    "#b12narrow { font: bold 12pt \"Arial Narrow\"; }\n"
    "#bi12red { font: italic bold 12pt Arial; color: #bd2b3d; }\n"
    "#b14 { font: bold 14pt Arial; }\n"
    "#b16 { font: bold 16pt Arial; }\n"
    "#b18 { font: bold 18pt Arial; }\n"
    "#b22red { font: bold 22pt Arial; color: #bd2b3d; }\n";

/* Every control passes through here: the name picks a font rule in kFonts by its #id, or keeps the
   inherited font when NULL. A size is requested only if either side is positive, so 0, 0 keeps the
   natural size. The widget is put at x, y inside a parent that must be a GtkFixed, and shown. */
static GtkWidget* Place(GtkWidget* parent, GtkWidget* w, int x, int y, int width, int height,
                        const char* font)
{
    /* The name must match a selector in kFonts exactly; an unknown name is accepted and simply
       gets no font rule. */
    if (font)
        gtk_widget_set_name(w, font);
    if (width > 0 || height > 0)
        gtk_widget_set_size_request(w, width, height);
    gtk_fixed_put(GTK_FIXED(parent), w, x, y);
    /* Shown here so that a later gtk_widget_hide by the caller is what decides visibility. */
    gtk_widget_show(w);
    return w;
}

/* A nested GtkFixed with no font, so its children's positions count from the panel's own corner,
   not the client's. */
static GtkWidget* Panel(GtkWidget* parent, int x, int y, int width, int height)
{
    return Place(parent, gtk_fixed_new(), x, y, width, height, NULL);
}

static GtkWidget* Label(GtkWidget* parent, const char* text, int x, int y, int width, int height,
                        const char* font)
{
    return Place(parent, gtk_label_new(text), x, y, width, height, font);
}

static GtkWidget* Choice(GtkWidget* parent, int x, int y, int width, int height,
                         const char* font)
{
    return Place(parent, gtk_combo_box_text_new(), x, y, width, height, font);
}

/* Range 1 to 247 in steps of 1, the same as the address slider, with the text centred and set in
   the bold 18 pt rule. */
static GtkWidget* Spin(GtkWidget* parent, int x, int y, int width, int height)
{
    GtkWidget* spin = gtk_spin_button_new_with_range(1, 247, 1);
    gtk_entry_set_alignment(GTK_ENTRY(spin), 0.5f);
    return Place(parent, spin, x, y, width, height, "b18");
}

/* Each control's visibility and sensitivity are set where it is made, because main shows only the
   client and the window rather than calling show_all. Hidden and empty widgets are still built, so
   their cost counts in the floor. */
static void AddControls(GtkWidget* window, GtkWidget* client)
{
    GtkWidget *w, *panel1, *panel2, *panel4, *panel6;
    (void)window;

    w = Panel(client, 8, 256, 712, 160);
    Label(w,
          "1.  Нажмите кнопку поиска COM портов. \n\n"
          "2.  Выберите номер порта с подключенными извещателями УЛЬМАР EXD.\n\n"
          "3.  Установите необходимые параметры связи для протокола Modbus RTU.\n\n"
          "4.  Выберите команду Modbus и выполните ее.",
          50, 24, 112, 32, "b11");
    Label(client, "Настройка и управление извещателями Ульмар Exd", 120, 10, 0, 0, "b14");
    w = Place(client, gtk_button_new_with_label("COM порт"), 39, 54, 120, 35, "b12");
    gtk_widget_set_tooltip_text(w, "Поиск доступных COM портов");

    panel1 = Panel(client, 165, 42, 528, 48);
    gtk_widget_set_tooltip_text(panel1, "Настройка COM порта");
    Label(panel1, "Скорость", 138, 7, 0, 0, "n9");
    gtk_widget_set_sensitive(Choice(panel1, 25, 24, 80, 25, "b10"), FALSE);
    gtk_widget_set_sensitive(Choice(panel1, 130, 24, 70, 25, "b10sans"), FALSE);
    Label(panel1, "Номер", 42, 8, 0, 0, "n9");
    w = Choice(panel1, 230, 24, 70, 25, "b10sans");
    gtk_widget_set_tooltip_text(w, "232");
    gtk_widget_set_sensitive(w, FALSE);
    Label(panel1, "Длина", 244, 7, 0, 0, "n9");
    gtk_widget_set_sensitive(Choice(panel1, 330, 24, 70, 25, "b10sans"), FALSE);
    Label(panel1, "СтопБит", 340, 7, 0, 0, "n9");
    gtk_widget_set_sensitive(Choice(panel1, 430, 24, 70, 25, "b10sans"), FALSE);
    Label(panel1, "Четность", 438, 7, 0, 0, "n9");

    panel2 = Panel(client, 32, 110, 676, 338);
    w = Place(panel2, gtk_button_new_with_label("Послать запрос"), 520, 85, 135, 35, "b12narrow");
    gtk_widget_set_sensitive(w, FALSE);
    w = Choice(panel2, 5, 91, 500, 28, "b11");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), "Выберите команду Modbus RTU ..");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), "Чтение содержимого регистра (команда 0х04)");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w),
                                   "Записать параметры связи и адрес извещателя (команда 0х06)");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), "Установка Дежурного режима по адресу извещателя");
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), "Установка всех извещателей в Дежурный режим");
    gtk_combo_box_set_active(GTK_COMBO_BOX(w), 0);
    gtk_widget_set_sensitive(w, FALSE);
    gtk_widget_hide(Label(panel2, "", 30, 240, 306, 40, "b22red"));
    Label(panel2, "", 30, 152, 64, 18, "b12");
    gtk_widget_hide(Label(panel2, "Label11", 385, 155, 144, 25, "b16"));
    {
        /* The view takes its own reference to the model, so dropping this one right after leaves
           the view as the only owner. */
        GtkListStore* rows = gtk_list_store_new(1, G_TYPE_STRING);
        GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(rows));
        GtkWidget* scrolled = gtk_scrolled_window_new(NULL, NULL);
        g_object_unref(rows);
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(view),
                                    gtk_tree_view_column_new_with_attributes(
                                        "", gtk_cell_renderer_text_new(), "text", 0, NULL));
        gtk_container_add(GTK_CONTAINER(scrolled), view);
        /* The view must be shown itself: its scrolled parent is hidden at once, and nothing shows
           children recursively. */
        gtk_widget_show(view);
        gtk_widget_hide(Place(panel2, scrolled, 385, 185, 272, 136, "b11"));
    }

    panel4 = Panel(panel2, 23, 5, 610, 60);
    gtk_widget_set_sensitive(Label(panel4, "Адрес извещателя", 18, 23, 0, 0, "b14"), FALSE);
    gtk_widget_set_sensitive(Spin(panel4, 215, 15, 70, 35), FALSE);
    {
        /* No value is drawn beside the slider; the loop adds marks at 51, 101, 151 and 201, since
           the next step, 251, passes 247. */
        GtkWidget* slider = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 1, 247, 1);
        int tick;
        gtk_scale_set_draw_value(GTK_SCALE(slider), FALSE);
        for (tick = 51; tick < 247; tick += 50)
            gtk_scale_add_mark(GTK_SCALE(slider), tick, GTK_POS_BOTTOM, NULL);
        gtk_widget_set_sensitive(Place(panel4, slider, 304, 21, 300, 35, NULL), FALSE);
    }
    Label(panel4, "1              Слайдер выбора адреса             247", 312, 6, 0, 0, "n10");

    panel6 = Panel(panel2, 15, 145, 600, 95);
    Choice(panel6, 115, 50, 100, 45, "b14");
    Label(panel6, "НОВЫЕ       параметры связи        и        адрес     извещателя", 70, 8, 0, 0,
          "b12");
    Spin(panel6, 420, 50, 70, 32);
    Choice(panel6, 262, 50, 65, 45, "b14");
    Label(panel6, "Скорость", 135, 32, 0, 0, NULL);
    Label(panel6, "СтопБит", 268, 32, 0, 0, NULL);
    Label(panel6, "Адрес", 428, 32, 0, 0, NULL);
    /* Hiding the panel after its children were shown keeps the whole group out of sight while
       every child is still created. */
    gtk_widget_hide(panel6);

    w = Label(client, "Текст", 50, 390, 622, 32, "bi12red");
    gtk_label_set_justify(GTK_LABEL(w), GTK_JUSTIFY_CENTER);
    gtk_widget_set_tooltip_text(w, "текстовое \nокно");
    gtk_widget_hide(w);
}

/* Appends a labelled item; when an accelerator group is given, key plus mods emits "activate" on
   the item and is shown next to its label. */
static GtkWidget* MenuItem(GtkWidget* menu, const char* label, GtkAccelGroup* accel, guint key,
                           GdkModifierType mods)
{
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    if (accel)
        gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

/* The accelerator group works only once it is added to the window, which happens before any item
   is bound to it. */
static GtkWidget* MenuBar(GtkWidget* window)
{
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* control = gtk_menu_new();
    GtkWidget* help = gtk_menu_new();
    GtkWidget* item;
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    /* The swapped connection passes the window, not the item, to gtk_widget_destroy; the window's
       destroy handler then ends the main loop. */
    g_signal_connect_swapped(MenuItem(control, "Закрыть программу", accel, GDK_KEY_F4, GDK_MOD1_MASK),
                             "activate", G_CALLBACK(gtk_widget_destroy), window);
    item = gtk_menu_item_new_with_label("Управление");
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), control);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    MenuItem(help, "О программе", accel, GDK_KEY_F1, 0);
    MenuItem(help, "Пользовательское соглашение", accel, GDK_KEY_F2, 0);
    item = gtk_menu_item_new_with_label(" Справка");
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), help);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return bar;
}

/* One provider carries both the compact rules and the font rules, added for the whole screen at
   application priority, so it reaches every widget made before or after. */
static void AddStyle(GtkWidget* window)
{
    GtkCssProvider* provider = gtk_css_provider_new();
    /* The list ends with NULL, as g_strconcat requires; the joined copy is freed once the provider
       has parsed it. */
    gchar* css = g_strconcat(ULMAR_COMPACT_CSS, kFonts, NULL);
    gtk_css_provider_load_from_data(provider, css, -1, NULL);
    g_free(css);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    /* The screen holds its own reference to the provider, so this one can be dropped. */
    g_object_unref(provider);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "ulmar-compact");
    /* This class is what the window.ulmar-floor selector in kFonts matches, giving the window its
       base font and background. */
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "ulmar-floor");
}

#endif

int main(int argc, char** argv)
{
    GtkWidget *window, *client;
    /* gtk_init must come before any widget is made. */
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    /* This plain title has no version marker, so the window does not count as painted until its
       first draw. */
    gtk_window_set_title(GTK_WINDOW(window), "GTK floor");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    client = gtk_fixed_new();
    /* Both builds ask for the same client size; with resizing off, the window keeps it. */
    gtk_widget_set_size_request(client, 725, 474);
#ifdef ULMAR_FLOOR_CONTROLS
    {
        /* In the controls build a vertical box stacks the menu bar above the client area. */
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        AddStyle(window);
        GtkWidget* bar = MenuBar(window);
        /* The bar is shown whole because its menu items are not shown anywhere else. */
        gtk_widget_show_all(bar);
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), client, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show(box);
        AddControls(window, client);
    }
#else
    gtk_container_add(GTK_CONTAINER(window), client);
#endif
    /* Connected to the window itself, so every draw of the window reaches the title check. */
    g_signal_connect(window, "draw", G_CALLBACK(OnDraw), NULL);
    /* Closing the window, or the menu's close item, ends gtk_main and so the process. */
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    /* Each control was shown or hidden where it was made. */
    gtk_widget_show(client);
    /* Shown last and not recursively, so controls hidden while being built stay hidden. */
    gtk_widget_show(window);
    gtk_main();
    return 0;
}
