// A thin RAII layer over the SQLite C API: one connection, statements prepared per operation,
// numbered parameters, and typed column reads that report a column of the wrong type.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ternivaldo::sqlite {

class Statement;

class Connection {
public:
    // Opens with read-write, create and URI names, and without the library's own mutex: the
    // owner serializes every use. The error is the library's text.
    static std::expected<Connection, std::string> open(const std::string& name);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a script of one or more statements; rows are ignored.
    std::expected<void, std::string> exec(const char* script);
    std::expected<Statement, std::string> prepare(std::string_view sql);
    std::expected<void, std::string> busy_timeout(int millis);
    std::expected<void, std::string> enable_foreign_keys();
    std::int64_t last_insert_rowid() const;
    std::string error_text() const;
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class Step { row, done };

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2, ...
    std::expected<void, std::string> bind_text(int index, std::string_view value);
    std::expected<void, std::string> bind_int64(int index, std::int64_t value);
    std::expected<void, std::string> bind_double(int index, double value);
    std::expected<void, std::string> bind_blob(int index, std::span<const std::byte> value);
    std::expected<void, std::string> bind_null(int index);

    std::expected<Step, std::string> step();

    // Columns are numbered from 0. A value of another storage class is an error naming the
    // column and the class found; NULL counts as another class except for the optional reads.
    std::expected<std::string, std::string> text(int column) const;
    std::expected<std::optional<std::string>, std::string> optional_text(int column) const;
    // The text without a copy; valid until the next step or read of this column.
    std::expected<std::string_view, std::string> text_view(int column) const;
    std::expected<std::int64_t, std::string> int64(int column) const;
    // An INTEGER column is converted; TEXT, BLOB and NULL are errors.
    std::expected<double, std::string> real(int column) const;
    std::expected<std::optional<double>, std::string> optional_real(int column) const;
    // A BLOB, or absent for NULL; other classes are errors.
    std::expected<std::optional<std::span<const std::byte>>, std::string> optional_blob(
        int column) const;
    // The same check as optional_blob without loading the value (true for a BLOB).
    std::expected<bool, std::string> has_blob(int column) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    std::string bind_error() const;
    std::string type_error(int column, int found, std::string_view wanted) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Reads one column of a row into `out` unless an earlier read of that row failed; `error`
// keeps the first failure, so a row decodes as one straight list of reads.
template <class T, class Out>
void read_column(std::expected<T, std::string> result, Out& out, std::string& error) {
    if (!error.empty()) return;
    if (!result) error = std::move(result.error());
    else out = std::move(*result);
}

// One write transaction; rolled back unless commit() succeeded.
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(Connection& db);
    // A read transaction instead: every statement until its end sees one state of the file.
    static std::expected<Transaction, std::string> begin_read(Connection& db);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    std::expected<void, std::string> commit();

private:
    explicit Transaction(Connection& db) : db_(&db) {}
    Connection* db_;
};

}  // namespace ternivaldo::sqlite
