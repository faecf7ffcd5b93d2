/* A small GTK window that receives text in the Wayland desktop tests, built
 * against GTK 3 (gtk3_receiver) and GTK 4 (gtk4_receiver) from this one
 * source: a line entry and a password entry, exposed over AT-SPI. It speaks
 * the Qt insertion_receiver's line protocol, so a test drives either alike.
 *
 * Standard output, one line each, flushed:
 *   "ready"                  once the window is shown with the line entry focused
 *   "<field>:<text>"         whenever a field's text changes; <field> is line or password;
 *                            "\" is written "\\", a line feed "\n"
 *   "focused:<field>"        after a focus command
 *   "removed:line"           after the remove command
 * Standard input, one command a line:
 *   "focus <field>"          gives <field> the keyboard focus
 *   "remove line"            takes the line entry out of the window, the password entry focused
 *   "quit" (or end of input) exits */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static GtkWidget* box;
static GtkWidget* line_entry;
static GtkWidget* password_entry;
static GString* pending;

#if GTK_MAJOR_VERSION >= 4
static GMainLoop* loop;
static void quit(void) { g_main_loop_quit(loop); }
static const char* text_of(GtkWidget* w) { return gtk_editable_get_text(GTK_EDITABLE(w)); }
#else
static void quit(void) { gtk_main_quit(); }
static const char* text_of(GtkWidget* w) { return gtk_entry_get_text(GTK_ENTRY(w)); }
#endif

static void say(const char* field, const char* text) {
    GString* line = g_string_new(field);
    if (text) {
        g_string_append_c(line, ':');
        for (const char* c = text; *c; ++c) {
            if (*c == '\\') g_string_append(line, "\\\\");
            else if (*c == '\n') g_string_append(line, "\\n");
            else g_string_append_c(line, *c);
        }
    }
    g_string_append_c(line, '\n');
    fputs(line->str, stdout);
    fflush(stdout);
    g_string_free(line, TRUE);
}

static void changed(GtkEditable* editable, gpointer field) {
    say((const char*)field, text_of(GTK_WIDGET(editable)));
}

static gboolean focus_later(gpointer field) {
    char* answer = g_strconcat("focused:", (const char*)field, NULL);
    say(answer, NULL);
    g_free(answer);
    return G_SOURCE_REMOVE;
}

static gboolean removed_later(gpointer unused) {
    (void)unused;
    say("removed:line", NULL);
    return G_SOURCE_REMOVE;
}

static void command(const char* text) {
    if (strcmp(text, "quit") == 0) {
        quit();
    } else if (strcmp(text, "remove line") == 0) {
        if (!line_entry) return;
        gtk_widget_grab_focus(password_entry);
#if GTK_MAJOR_VERSION >= 4
        gtk_box_remove(GTK_BOX(box), line_entry);
#else
        gtk_widget_destroy(line_entry);
#endif
        line_entry = NULL;
        g_timeout_add(100, removed_later, NULL);
    } else if (strncmp(text, "focus ", 6) == 0) {
        const char* field = text + 6;
        GtkWidget* target = strcmp(field, "line") == 0 && line_entry ? line_entry : strcmp(field, "password") == 0 ? password_entry : NULL;
        if (!target) return;
        gtk_widget_grab_focus(target);
        g_timeout_add(100, focus_later, target == line_entry ? "line" : "password");
    }
}

static gboolean input(GIOChannel* channel, GIOCondition condition, gpointer unused) {
    (void)unused;
    (void)condition;
    (void)channel;
    char buffer[512];
    /* One read of what is there: the channel's own reads wait to fill the buffer. */
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) {
        quit();
        return G_SOURCE_REMOVE;
    }
    g_string_append_len(pending, buffer, (gssize)n);
    char* end;
    while ((end = memchr(pending->str, '\n', pending->len))) {
        char* one = g_strndup(pending->str, (gsize)(end - pending->str));
        g_string_erase(pending, 0, end - pending->str + 1);
        command(g_strstrip(one));
        g_free(one);
    }
    return G_SOURCE_CONTINUE;
}

static gboolean ready(gpointer unused) {
    (void)unused;
    say("ready", NULL);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    pending = g_string_new(NULL);
#if GTK_MAJOR_VERSION >= 4
    (void)argc;
    (void)argv;
    gtk_init();
    loop = g_main_loop_new(NULL, FALSE);
    GtkWidget* window = gtk_window_new();
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    line_entry = gtk_entry_new();
    password_entry = gtk_password_entry_new();
    gtk_accessible_update_property(GTK_ACCESSIBLE(line_entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "line", -1);
    gtk_accessible_update_property(GTK_ACCESSIBLE(password_entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "password", -1);
    gtk_box_append(GTK_BOX(box), line_entry);
    gtk_box_append(GTK_BOX(box), password_entry);
    gtk_window_set_child(GTK_WINDOW(window), box);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(quit), NULL);
#else
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    line_entry = gtk_entry_new();
    password_entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password_entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password_entry), GTK_INPUT_PURPOSE_PASSWORD);
    atk_object_set_name(gtk_widget_get_accessible(line_entry), "line");
    atk_object_set_name(gtk_widget_get_accessible(password_entry), "password");
    gtk_box_pack_start(GTK_BOX(box), line_entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), password_entry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
#endif
    gtk_window_set_title(GTK_WINDOW(window), "Hushwright GTK receiver");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 80);
    g_signal_connect(line_entry, "changed", G_CALLBACK(changed), "line");
    g_signal_connect(password_entry, "changed", G_CALLBACK(changed), "password");

    GIOChannel* channel = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(channel, NULL, NULL);
    g_io_add_watch(channel, G_IO_IN | G_IO_HUP | G_IO_ERR, input, NULL);

#if GTK_MAJOR_VERSION >= 4
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(line_entry);
    g_idle_add(ready, NULL);
    g_main_loop_run(loop);
#else
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(line_entry);
    g_idle_add(ready, NULL);
    gtk_main();
#endif
    return 0;
}
