#pragma once

namespace olva::desktop_reports {}
