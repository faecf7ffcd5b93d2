/* A GTK 3 window with one focused entry, for the benchmarks: prints "ready"
 * once the entry has the focus and "line:<text>" at every change of its text,
 * flushed, so that the reader can time the change. Ends when its input closes. */
#include <gtk/gtk.h>
#include <stdio.h>

static void changed(GtkEditable* entry, gpointer unused) {
    (void)unused;
    printf("line:%s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
    fflush(stdout);
}

static gboolean focused(GtkWidget* entry, GdkEvent* event, gpointer unused) {
    (void)entry;
    (void)event;
    (void)unused;
    static gboolean said;
    if (!said) {
        said = TRUE;
        printf("ready\n");
        fflush(stdout);
    }
    return FALSE;
}

static gboolean input(GIOChannel* channel, GIOCondition condition, gpointer unused) {
    (void)channel;
    (void)unused;
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return FALSE;
    }
    char buffer[256];
    if (fgets(buffer, sizeof buffer, stdin) == NULL)
        gtk_main_quit();
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "GTK receiver");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 80);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(changed), NULL);
    g_signal_connect(entry, "focus-in-event", G_CALLBACK(focused), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_io_add_watch(g_io_channel_unix_new(0), G_IO_IN | G_IO_HUP | G_IO_ERR, input, NULL);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
