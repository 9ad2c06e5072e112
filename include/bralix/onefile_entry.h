/*
 * The entry of an application packaged with bralix-onefile.
 *
 * The application's main library (the first file of the archive, named with bralix-pack --main)
 * defines one of these functions. The launcher calls it in the child process, on its main thread; its
 * result is the exit status of the child and so of the whole run.
 *
 *   bralix_onefile_entry (both targets): the process's arguments as UTF-16 text and the library's own
 *   full path.
 *   Windows: export it at ordinal 1, with a .def file:
 *       EXPORTS
 *           bralix_onefile_entry @1
 *
 *   bralix_onefile_main (Linux only): the process's arguments as the bytes it was given, exactly as
 *   main receives them (argv[argc] is a null pointer), and the library's own full path as bytes. It
 *   suits a program whose code starts from main. A library that defines both gets this one.
 *   In both, argv[0] is the executable's full path; BRALIX_ORIGINAL_ARGV0 (below) holds the first
 *   argument as the user typed it.
 *   Linux: export either by name (the default visibility of a shared library).
 *
 * The main library is loaded as an executable's libraries are: on Linux with RTLD_NOW | RTLD_GLOBAL,
 * so that the libraries it links serve the plug-ins it loads later (a plug-in built without a link to
 * the application's runtime library finds it). The current directory is the user's, as for any
 * program: data files of the application are found from self_path's folder.
 *
 * Finding the application's own libraries:
 *   Windows: the per-run folder is on the library search path, beside the system folder; the current
 *   directory is not.
 *   Linux: the main library, and each library of the application that loads another of its own, needs
 *   a RUNPATH of $ORIGIN (link with -Wl,-rpath,'$ORIGIN'). A RUNPATH is not inherited by the libraries
 *   a library loads, nor used by a later dlopen of a bare name: give dlopen a full path, built from
 *   the folder of self_path.
 *
 * The environment the entry finds: BRALIX_ONEFILE_PARENT, BRALIX_ONEFILE_TIME_US,
 * BRALIX_ONEFILE_RANDOM (and BRALIX_ONEFILE_START where the folder's spec uses {TIME}) as the launcher
 * left them; BRALIX_ONEFILE_DIRECTORY, the folder of the executable; BRALIX_ORIGINAL_ARGV0, the first
 * argument as the user typed it; BRALIX_ONEFILE_DEPTH, how many launchers run one inside another up to
 * this one (1 for an application started by a user). A launcher started by an application (with
 * BRALIX_ONEFILE_PARENT removed, or another launcher's) counts one more; at 16 it refuses to start.
 */
#ifndef BRALIX_ONEFILE_ENTRY_H
#define BRALIX_ONEFILE_ENTRY_H

#ifdef _WIN32
#include <wchar.h>
typedef wchar_t BRALIX_CHAR;
#define BRALIX_ONEFILE_EXPORT __declspec(dllexport)
#else
#include <uchar.h>
typedef char16_t BRALIX_CHAR;
#define BRALIX_ONEFILE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

BRALIX_ONEFILE_EXPORT int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv,
                                               const BRALIX_CHAR* self_path);

#ifndef _WIN32
BRALIX_ONEFILE_EXPORT int bralix_onefile_main(int argc, char** argv, const char* self_path);
#endif

#ifdef __cplusplus
}
#endif

#endif
