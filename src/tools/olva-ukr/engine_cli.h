// olva-ukr, the engine's command line for administrators and support.
// One JSON line on standard output and exit status 0; a failure as
// "olva-ukr: <message>" on standard error and status 1; bad usage status 2.
#pragma once

#include <ostream>

namespace olva::engine_cli {

// `err_is_terminal`: standard error is a terminal, so long commands may
// redraw a progress line there.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        bool err_is_terminal = false);

}  // namespace olva::engine_cli
