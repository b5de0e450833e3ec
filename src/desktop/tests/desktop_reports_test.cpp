#include "desktop/desktop_reports.h"
