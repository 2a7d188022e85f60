// SPDX-License-Identifier: Apache-2.0
// The one place that touches SQLite's C interface: an owned connection, prepared
// statements with bound parameters only (SQL text is never built from values), and
// transactions that roll back unless committed. Every failure is a DeviceError that
// says what was attempted and SQLite's own text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vimo/core/owner.h"
#include "vimo/error.h"
#include "vimo/secure.h"

namespace vimo::store {

using Connection = std::unique_ptr<sqlite3, Free<sqlite3_close_v2>>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, Free<sqlite3_finalize>>;

/// A connection to one database file.
class Database {
public:
    /// Opens `file` for reading and writing. With `create` false a missing file is an
    /// error instead of a new empty database.
    static Result<Database> Open(const std::filesystem::path& file, bool create);

    /// Runs fixed SQL text (schema, pragmas without parameters); never text built from values.
    Result<void> Exec(const char* sql);

    /// The error for a failed step of `what`, with SQLite's text.
    Error Failure(std::string_view what) const;

    sqlite3* Handle() const { return m_connection.get(); }
    const std::filesystem::path& File() const { return m_file; }

private:
    Database(Connection connection, std::filesystem::path file)
        : m_connection(std::move(connection)), m_file(std::move(file))
    {
    }
    Connection m_connection;
    std::filesystem::path m_file;
};

/// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    static Result<Statement> Prepare(const Database& db, const char* sql);

    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& Bind(int index, const Bytes& blob);

    /// true when a row is ready, false when the statement has finished.
    Result<bool> Step();
    /// Steps a statement that returns no rows to its end.
    Result<void> Run();

    std::int64_t Int(int column) const;
    std::string Text(int column) const;
    Bytes Blob(int column) const;

private:
    Statement(const Database& db, StatementHandle handle, std::string sql)
        : m_db(&db), m_handle(std::move(handle)), m_sql(std::move(sql))
    {
    }
    const Database* m_db;
    StatementHandle m_handle;
    std::string m_sql;
    int m_bindResult = SQLITE_OK;
};

/// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless Commit succeeded.
class Transaction {
public:
    static Result<Transaction> Begin(Database& db);
    Transaction(Transaction&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> Commit();

private:
    explicit Transaction(Database& db) : m_db(&db) {}
    Database* m_db;
};

/// Runs a query expected to give one row of one text column ("PRAGMA quick_check").
Result<std::string> QueryText(const Database& db, const char* sql);
/// Runs a query expected to give one row of one integer column.
Result<std::int64_t> QueryInt(const Database& db, const char* sql);

}  // namespace vimo::store
