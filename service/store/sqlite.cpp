// SPDX-License-Identifier: Apache-2.0
#include "store/sqlite.h"

namespace vimo::store {

// Wraps SQLite's C interface in owning types. Database opens one file and builds errors that carry
// SQLite's message. Statement prepares SQL, keeps the first bind error until Step and reads
// columns of the current row. Transaction holds a write transaction that its destructor rolls back
// unless Commit succeeded. QueryText and QueryInt combine Prepare with a single Step for queries
// that yield one value. Statements and Transactions keep a pointer to their Database, which must
// outlive them.
Result<Database> Database::Open(const std::filesystem::path& file, bool create)
{
    sqlite3* raw = nullptr;
    // NOMUTEX leaves the connection unserialised, so it must not be used from two threads at once.
    // NOFOLLOW refuses a path that is a symbolic link.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (create) flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // The handle is owned at once, because sqlite3_open_v2 can return a handle even when it fails,
    // and that handle must still be closed.
    Connection connection(raw);
    if (rc != SQLITE_OK)
        return Fail(ErrorKind::DeviceError, "cannot open " + file.string() + ": " +
                                                (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(raw, 1);
    return Database(std::move(connection), file);
}

Result<void> Database::Exec(const char* sql)
{
    if (sqlite3_exec(Handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(Failure(sql));
    return {};
}

Error Database::Failure(std::string_view what) const
{
    // The message is read from sqlite3_errmsg at call time. Call this right after the failing
    // call, before another call on the connection replaces the message.
    return Error{ErrorKind::DeviceError, m_file.filename().string() + ": " + std::string(what) +
                                             ": " + sqlite3_errmsg(Handle())};
}

Result<Statement> Statement::Prepare(const Database& db, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db.Handle(), sql, -1, &raw, nullptr);
    StatementHandle handle(raw);
    // When preparing fails, raw is null and the handle owns nothing.
    if (rc != SQLITE_OK) return std::unexpected(db.Failure(sql));
    return Statement(db, std::move(handle), sql);
}

// Bind errors are kept and reported by the next Step, so calls can be chained.
Statement& Statement::Bind(int index, std::int64_t value)
{
    // Only the first bind failure is kept; once one bind has failed, later binds are skipped.
    if (m_bindResult == SQLITE_OK) m_bindResult = sqlite3_bind_int64(m_handle.get(), index, value);
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the text may be destroyed right after Bind
    // returns.
    if (m_bindResult == SQLITE_OK)
        m_bindResult = sqlite3_bind_text64(m_handle.get(), index, text.data(), text.size(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::Bind(int index, const Bytes& blob)
{
    // A zero-length blob must stay a blob, not become NULL, so it gets a valid pointer.
    static const std::uint8_t kEmpty = 0;
    if (m_bindResult == SQLITE_OK)
        m_bindResult =
            sqlite3_bind_blob64(m_handle.get(), index, blob.empty() ? &kEmpty : blob.data(),
                                blob.size(), SQLITE_TRANSIENT);
    return *this;
}

Result<bool> Statement::Step()
{
    // A kept bind error fails here, before the statement is ever stepped.
    if (m_bindResult != SQLITE_OK)
        return Fail(ErrorKind::DeviceError,
                    m_sql + ": cannot bind parameter: " + sqlite3_errstr(m_bindResult));
    const int rc = sqlite3_step(m_handle.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(m_db->Failure(m_sql));
}

Result<void> Statement::Run()
{
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    // A statement expected to return nothing is an error if it yields a row.
    if (*row) return Fail(ErrorKind::DeviceError, m_sql + ": unexpected result row");
    return {};
}

std::int64_t Statement::Int(int column) const
{
    return sqlite3_column_int64(m_handle.get(), column);
}

std::string Statement::Text(int column) const
{
    const auto* text = sqlite3_column_text(m_handle.get(), column);
    // The length is taken after sqlite3_column_text, the order SQLite needs for the byte count to
    // match that text. A NULL column gives an empty string.
    const int size = sqlite3_column_bytes(m_handle.get(), column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                : std::string();
}

Bytes Statement::Blob(int column) const
{
    const auto* data =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(m_handle.get(), column));
    const int size = sqlite3_column_bytes(m_handle.get(), column);
    // A NULL blob and a zero-length blob both come back as empty Bytes.
    return data ? Bytes(data, data + size) : Bytes();
}

Result<Transaction> Transaction::Begin(Database& db)
{
    // IMMEDIATE takes the write lock at once, so a conflicting writer makes Begin fail rather than
    // a later statement.
    if (auto begun = db.Exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return Transaction(db);
}

Transaction::~Transaction()
{
    // This runs for a transaction that was never committed or whose COMMIT failed; the result of
    // the rollback is ignored.
    if (m_db) sqlite3_exec(m_db->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::Commit()
{
    if (!m_db) return Fail(ErrorKind::DeviceError, "transaction already ended");
    auto committed = m_db->Exec("COMMIT");
    // A failed COMMIT leaves the transaction open; the destructor rolls it back.
    if (!committed) return committed;
    // m_db is cleared only after a successful COMMIT. A second Commit then reports that the
    // transaction has ended.
    m_db = nullptr;
    return {};
}

Result<std::string> QueryText(const Database& db, const char* sql)
{
    auto statement = Statement::Prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->Step();
    if (!row) return std::unexpected(row.error());
    // Only the first row is read; an empty result is an error.
    if (!*row) return Fail(ErrorKind::DeviceError, std::string(sql) + ": no result");
    return statement->Text(0);
}

Result<std::int64_t> QueryInt(const Database& db, const char* sql)
{
    auto statement = Statement::Prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(ErrorKind::DeviceError, std::string(sql) + ": no result");
    return statement->Int(0);
}

}  // namespace vimo::store
