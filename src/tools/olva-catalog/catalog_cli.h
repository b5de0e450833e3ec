// olva-catalog, the translators' command-line tool: the translation
// project (prepare, validate, carry into the project of a new build) and
// the language pack made from it (pack), the display field catalogs of the
// supplemental XML files and their lossless rewriting, and the rich
// tooltip resource of a language DLL.
// Results on standard output and exit status 0 (validate: 1 when it found
// anything); a failure as "olva-catalog: <message>" on standard error and
// status 1; bad usage status 2.
#pragma once

#include <ostream>

namespace olva::catalog_cli {

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace olva::catalog_cli
