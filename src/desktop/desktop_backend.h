#pragma once

namespace olva::desktop_backend {}
