/* The launcher takes bralix_onefile_main first, whatever it is. */
int bralix_onefile_main = 1;
