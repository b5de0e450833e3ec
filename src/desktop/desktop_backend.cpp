#include "desktop/desktop_backend.h"
