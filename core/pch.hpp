// Precompiled for every core source: Beast and Asio dominate compile time.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>
