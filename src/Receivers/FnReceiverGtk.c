/* The GTK 3 Fn receiver: one focused entry in its window, run from
 * PamuliFnReceiver.app inside the fixture folder. Its verdict goes to
 * "receiver.json" there: "matched" once the entry holds the dictated text,
 * "inputEvent" for typed keys, "pasteEvent" for a paste. The window class is
 * the bundle identifier, so the dictation's captured target names this
 * application. Quits on SIGTERM. */

#include <gtk/gtk.h>
#include <string.h>
#include <unistd.h>

static const char* const identifier = "local.personal.Hushwright.fnreceiver";
static const char* const dictated = "pamuli Fn pipeline test";

static char* folder;
static gboolean matched, inputEvent, pasteEvent;

static void write_verdict(void) {
    char* text = g_strdup_printf("{\"inputEvent\":%s,\"matched\":%s,\"pasteEvent\":%s}",
                                 inputEvent ? "true" : "false", matched ? "true" : "false",
                                 pasteEvent ? "true" : "false");
    char* path = g_build_filename(folder, "receiver.json", NULL);
    /* Written beside the file and renamed over it. */
    g_file_set_contents(path, text, -1, NULL);
    g_free(path);
    g_free(text);
}

static void changed(GtkEditable* entry, gpointer unused) {
    (void)unused;
    if (!matched && strcmp(gtk_entry_get_text(GTK_ENTRY(entry)), dictated) == 0) {
        matched = TRUE;
        write_verdict();
    }
}

static void pasted(GtkEntry* entry, gpointer unused) {
    (void)entry;
    (void)unused;
    if (!pasteEvent) {
        pasteEvent = TRUE;
        write_verdict();
    }
}

static gboolean key_pressed(GtkWidget* widget, GdkEventKey* event, gpointer unused) {
    (void)widget;
    (void)unused;
    const gboolean shortcut = (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0;
    if (!shortcut && gdk_keyval_to_unicode(event->keyval) >= 0x20 && !inputEvent) {
        inputEvent = TRUE;
        write_verdict();
    }
    return FALSE;
}

static char* fixture_folder(void) {
    /* bin/Receiver inside PamuliFnReceiver.app inside the fixture folder. */
    char* exe = g_file_read_link("/proc/self/exe", NULL);
    if (!exe) return NULL;
    char* bin = g_path_get_dirname(exe);
    char* bundle = g_path_get_dirname(bin);
    char* parent = g_path_get_dirname(bundle);
    g_free(bundle);
    g_free(bin);
    g_free(exe);
    return parent;
}

int main(int argc, char** argv) {
    folder = fixture_folder();
    if (!folder) return 1;
    gtk_init(&argc, &argv);
    /* After gtk_init, which sets its own class from the program name. */
    gdk_set_program_class(identifier);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pamuli Fn Receiver");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 60);
    GtkWidget* entry = gtk_entry_new();
    atk_object_set_name(gtk_widget_get_accessible(entry), "pamuli.synthetic.input");
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(changed), NULL);
    g_signal_connect(entry, "paste-clipboard", G_CALLBACK(pasted), NULL);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(key_pressed), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
