// The environment variables of the launcher, each named once: the parent sets them for its child and
// the application, the child and later instances read them.
#pragma once

// The parent's process id, which tells a child its role.
constexpr const char* PARENT_VARIABLE = "BRALIX_ONEFILE_PARENT";
// The identity values that a spec's placeholders expand to, the same in parent and child.
constexpr const char* START_VARIABLE = "BRALIX_ONEFILE_START";
constexpr const char* TIME_US_VARIABLE = "BRALIX_ONEFILE_TIME_US";
constexpr const char* RANDOM_VARIABLE = "BRALIX_ONEFILE_RANDOM";
// For the application: the folder of the launcher's executable, and the first argument as given.
constexpr const char* DIRECTORY_VARIABLE = "BRALIX_ONEFILE_DIRECTORY";
constexpr const char* ORIGINAL_ARGV0_VARIABLE = "BRALIX_ORIGINAL_ARGV0";
// How many launchers are nested around this one.
constexpr const char* DEPTH_VARIABLE = "BRALIX_ONEFILE_DEPTH";
// Set by a parent of a kept folder that runs from a sibling of it instead: the part the sibling adds
// to the folder's name, for the child.
constexpr const char* SIBLING_VARIABLE = "BRALIX_ONEFILE_SIBLING";
// Set by a parent, to its own id, for the one child it starts; that child takes it out of its
// environment before anything else, so that no instance the application starts inherits it.
constexpr const char* DIRECT_CHILD_VARIABLE = "BRALIX_ONEFILE_CHILD";
// Windows: set only for the process a run starts to remove its folder later (an inherited handle's
// value and the folder's path); taken out of the environment at once.
constexpr const char* REMOVER_VARIABLE = "BRALIX_ONEFILE_REMOVER";
