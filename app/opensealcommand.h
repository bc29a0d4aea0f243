#pragma once

#include "app/commandline.h"

// `padx42 --open-seal FILE --key KEY [--image PNG]`: the deployer's side. Opens the seal with the
// key, checks the record (and, given the PNG, that it names those bytes), prints the record on
// standard output and what was found on standard error. The exit status: 0 when it opened and
// holds no mistake, 1 otherwise.
int runOpenSealCommand(const CommandLine &line);
