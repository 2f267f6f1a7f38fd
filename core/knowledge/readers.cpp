/*
 * Lends out connections to one database file and reuses them: acquire() takes an idle one or opens
 * another, and the Lease's destructor puts it back. Both change idle_ only under mutex_.
 */
#include "core/knowledge/readers.hpp"

#include "core/knowledge/store.hpp"

namespace ternivaldo::knowledge {

// The owner must outlive its leases, since the connection is returned into it here.
ReaderConnections::Lease::~Lease() {
    if (owner_ == nullptr || db_.raw() == nullptr) return;  // moved from
    std::lock_guard lock(owner_->mutex_);
    owner_->idle_.push_back(std::move(db_));
}

std::expected<ReaderConnections::Lease, std::string> ReaderConnections::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            sqlite::Connection db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(db));
        }
    }
    // Opened after the mutex is released, so a slow open does not hold up other threads.
    auto db = sqlite::Connection::open(path_);
    if (!db) return std::unexpected("sqlite file open failed for " + path_ + ": " + db.error());
    if (auto rc = db->busy_timeout(kBusyTimeout.count()); !rc) {
        return std::unexpected("sqlite busy_timeout failed for " + path_ + ": " + rc.error());
    }
    return Lease(*this, std::move(*db));
}

}  // namespace ternivaldo::knowledge
