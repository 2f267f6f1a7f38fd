/*
 * Wraps SQLite handles in owners that release them on destruction, and turns result codes into
 * std::expected errors with a readable text. A Connection prepares Statements, which are bound,
 * stepped and then read column by column; a Transaction sends its begin, commit and rollback
 * through Connection::exec. A Statement keeps the raw connection handle for error texts and a
 * Transaction keeps a pointer to the Connection object, so the connection must outlive both and
 * stay in place while a transaction is open. Calls that can wait on the disk or a lock go through
 * check_may_block first.
 */
#include "core/common/sqlite.hpp"

#include "core/common/thread_role.hpp"

#include <sqlite3.h>
#include <utility>

namespace ternivaldo::sqlite {

using common::check_may_block;

namespace {

std::string_view class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

}  // namespace

std::expected<Connection, std::string> Connection::open(const std::string& name) {
    check_may_block("sqlite open");
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's lock per connection, so two threads must not use one connection
    // at the same time; URI lets `name` be a "file:" URI.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the message and has to be closed,
        // so the text is copied first; the handle is null only when SQLite could not allocate it.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return std::unexpected(std::move(text));
    }
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// Statements have to be gone by now, as sqlite3_close refuses to close a connection that still has
// some. A moved-from connection holds null, which is a no-op.
Connection::~Connection() { sqlite3_close(db_); }

std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

std::expected<void, std::string> Connection::exec(const char* script) {
    check_may_block("sqlite exec");
    char* message = nullptr;
    // The script stops at its first failing statement; what earlier ones did stays unless a
    // transaction around them is rolled back.
    if (sqlite3_exec(db_, script, nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocated the message, so it is copied before it is freed.
        std::string text = message ? message : error_text();
        sqlite3_free(message);
        return std::unexpected(std::move(text));
    }
    return {};
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
    check_may_block("sqlite prepare");
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so `sql` needs no terminating null. Only the first statement in
    // it is compiled.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        return std::unexpected(error_text());
    }
    return Statement(db_, stmt);
}

// Zero or a negative value turns waiting off, so a locked database then fails at once.
std::expected<void, std::string> Connection::busy_timeout(int millis) {
    if (sqlite3_busy_timeout(db_, millis) != SQLITE_OK) return std::unexpected(error_text());
    return {};
}

std::expected<void, std::string> Connection::enable_foreign_keys() {
    int enabled = 0;
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK) {
        return std::unexpected(error_text());
    }
    // `enabled` receives the setting now in force, so an OK result alone is not taken as proof.
    if (enabled != 1) return std::unexpected(std::string("foreign keys could not be enabled"));
    return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before its handle is overwritten, or it would
        // leak and keep its connection from closing.
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::bind_error() const { return sqlite3_errmsg(db_); }

std::expected<void, std::string> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so `value` may go away before step().
    // Parameter indexes start at 1, while column indexes start at 0.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        return std::unexpected(bind_error());
    }
    return {};
}

std::expected<void, std::string> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(bind_error());
    return {};
}

std::expected<void, std::string> Statement::bind_double(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(bind_error());
    return {};
}

std::expected<void, std::string> Statement::bind_blob(int index, std::span<const std::byte> value) {
    // A zero-length blob still has to bind as a BLOB, not as NULL.
    static constexpr std::byte kEmpty{};
    // An empty span may carry a null pointer, which SQLite would bind as NULL.
    const void* data = value.empty() ? &kEmpty : value.data();
    if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        return std::unexpected(bind_error());
    }
    return {};
}

std::expected<void, std::string> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(bind_error());
    return {};
}

std::expected<Step, std::string> Statement::step() {
    check_may_block("sqlite step");
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW: return Step::row;
        case SQLITE_DONE: return Step::done;
        // A busy time-out ends up here like any other failure, told apart only by its text.
        default: return std::unexpected(std::string(sqlite3_errmsg(db_)));
    }
}

// Builds texts such as "invalid column type TEXT at index 2 (age), expected INTEGER".
std::string Statement::type_error(int column, int found, std::string_view wanted) const {
    const char* name = sqlite3_column_name(stmt_, column);
    std::string text = "invalid column type ";
    text += class_name(found);
    text += " at index ";
    text += std::to_string(column);
    if (name) {
        text += " (";
        text += name;
        text += ')';
    }
    text += ", expected ";
    text += wanted;
    return text;
}

std::expected<std::string, std::string> Statement::text(int column) const {
    auto view = text_view(column);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::string(*view);
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(int column) const {
    // NULL is sorted out first, because text_view reports it as an error.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    auto view = text_view(column);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::string(*view);
}

std::expected<std::string_view, std::string> Statement::text_view(int column) const {
    // The type is read before the value, since SQLite's column getters may convert the value and
    // leave its type undefined. Numbers are refused rather than turned into text.
    const int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return std::unexpected(type_error(column, type, "TEXT"));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The size is asked for after the text, so it counts the bytes of that very form, embedded
    // nulls included. The view lasts only until the statement is stepped again or finalized;
    // text() returns a copy.
    return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::expected<std::int64_t, std::string> Statement::int64(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    // No conversion takes place: a stored 2.0 is REAL and is refused.
    if (type != SQLITE_INTEGER) return std::unexpected(type_error(column, type, "INTEGER"));
    return sqlite3_column_int64(stmt_, column);
}

std::expected<double, std::string> Statement::real(int column) const {
    auto value = optional_real(column);
    if (!value) return std::unexpected(std::move(value.error()));
    // Here NULL is an error, where optional_real returns an empty optional.
    if (!*value) return std::unexpected(type_error(column, SQLITE_NULL, "REAL"));
    return **value;
}

std::expected<std::optional<double>, std::string> Statement::optional_real(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return std::nullopt;
    // Integers pass as well, so a stored 3 reads as 3.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        return std::unexpected(type_error(column, type, "REAL"));
    }
    return sqlite3_column_double(stmt_, column);
}

std::expected<std::optional<std::span<const std::byte>>, std::string> Statement::optional_blob(
    int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_BLOB) return std::unexpected(type_error(column, type, "BLOB"));
    // For a zero-length blob SQLite returns a null pointer, so the caller gets an empty span,
    // still distinct from the nullopt that stands for NULL. The bytes last only until the next
    // step.
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return std::span<const std::byte>(data, size);
}

std::expected<Transaction, std::string> Transaction::begin(Connection& db) {
    // IMMEDIATE takes the write lock up front, so the busy time-out covers the whole write.
    if (auto rc = db.exec("BEGIN IMMEDIATE"); !rc) return std::unexpected(std::move(rc.error()));
    return Transaction(db);
}

std::expected<Transaction, std::string> Transaction::begin_read(Connection& db) {
    // A plain BEGIN takes no lock yet; SQLite does that at the first statement that reads.
    if (auto rc = db.exec("BEGIN"); !rc) return std::unexpected(std::move(rc.error()));
    return Transaction(db);
}

// The source is left with null, so only one of the two objects rolls back.
Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    // Runs unless commit() succeeded or the object was moved from. A destructor cannot return the
    // error, so it is dropped.
    if (db_) (void)db_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
    auto rc = db_->exec("COMMIT");
    // After a failed COMMIT, for instance on a busy database, db_ stays set, so the caller can try
    // again or leave the rollback to the destructor. After a success commit() must not be called
    // again, as db_ is null.
    if (rc) db_ = nullptr;
    return rc;
}

// Answers from the column type alone, without fetching the bytes; a zero-length blob counts as
// present.
std::expected<bool, std::string> Statement::has_blob(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return false;
    if (type != SQLITE_BLOB) return std::unexpected(type_error(column, type, "BLOB"));
    return true;
}

}  // namespace ternivaldo::sqlite
