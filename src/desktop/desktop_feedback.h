#pragma once

namespace olva::desktop_feedback {}
