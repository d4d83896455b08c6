#pragma once

#include "logging/Core.hpp"
#include "logging/ElapsedTimeFormatter.hpp"
#include "logging/Filters.hpp"
#include "logging/Level.hpp"
#include "logging/LogCalls.hpp"
#include "logging/PathShortening.hpp"
#include "logging/SourceFileFormatter.hpp"
#include "logging/SourcePath.hpp"
