#include "core/common/constants.hpp"
