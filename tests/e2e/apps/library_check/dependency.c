/* A library the main library links and the application may leave out. */
int dependency_value(void) {
    return 41;
}
