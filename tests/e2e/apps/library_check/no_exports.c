/* A library that exports nothing. */
static int unused;
