/* The example's second library: it lives beside the main library in the application folder. */
#ifndef GREET_H
#define GREET_H

#ifdef _WIN32
#define GREET_API __declspec(dllexport)
#else
#define GREET_API __attribute__((visibility("default")))
#endif

/* Writes a greeting for `name` (UTF-8) into `out`; returns its length. */
GREET_API int greet(const char* name, char* out, int capacity);

#endif
