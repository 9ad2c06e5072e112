// A library that loads but has no launcher entry (on Windows: nothing at export ordinal 1).
extern "C" int bralix_probe_not_the_entry(int value) {
    return value + 1;
}
