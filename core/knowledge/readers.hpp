// Read connections of a file database, lent one per operation, so that statistics and
// summaries run beside each other and beside the writer (WAL lets readers share the file).
#pragma once
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/sqlite.hpp"

namespace ternivaldo::knowledge {

class ReaderConnections {
public:
    explicit ReaderConnections(std::string path) : path_(std::move(path)) {}

    // A connection for the length of one operation; it goes back to the idle list at the end.
    class Lease {
    public:
        Lease(ReaderConnections& owner, sqlite::Connection db) : owner_(&owner), db_(std::move(db)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        sqlite::Connection& connection() { return db_; }

    private:
        ReaderConnections* owner_;
        sqlite::Connection db_;
    };

    // An idle connection, else a new one (the error is the open's).
    std::expected<Lease, std::string> acquire();

private:
    std::string path_;
    std::mutex mutex_;
    std::vector<sqlite::Connection> idle_;
};

}  // namespace ternivaldo::knowledge
