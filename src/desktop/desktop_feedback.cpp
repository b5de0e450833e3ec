#include "desktop/desktop_feedback.h"
