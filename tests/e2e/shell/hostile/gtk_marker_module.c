/* A GTK module that does nothing: its only job is to be seen in a process's memory map. */
void gtk_module_init(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
}
