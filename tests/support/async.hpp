// Runs a coroutine to its end on a private io_context, for tests of asynchronous code.
// The run is bounded: a coroutine still running after `bound` fails the test.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace ternivaldo::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run_for(bound);
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("coroutine did not finish within its bound");
    return std::move(*result);
}

inline void run_async(boost::asio::awaitable<void> task, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run_for(bound);
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("coroutine did not finish within its bound");
}

}  // namespace ternivaldo::testing
