#!/usr/bin/env python3
"""Writes the two digest benchmark corpora, deterministically (fixed seed).

  ansi.sql  plain SELECT/INSERT/UPDATE/DELETE statements that PostgreSQL,
            pt-fingerprint and our normaliser all accept: literals, IN lists,
            VALUES lists, joins, subqueries.
  tsql.sql  realistic T-SQL as SQL Server reports it: [brackets], N'' strings,
            @parameters, (@P1 int) prefixes, TOP, EXEC, batches joined by `;`,
            comment tags.

One statement per line, each ending in ";" (pt-fingerprint splits on it).
Usage: gen_digest_corpus.py OUTDIR [MEGABYTES [SEED]]
  (default about 6 MB each, seed 1: ansi.sql from SEED, tsql.sql from SEED + 1;
  the build trains the normaliser's profile on another seed than the
  benchmarks measure)
"""
import os
import random
import sys

WORDS = ["orders", "customers", "items", "invoices", "payments", "users", "sessions",
         "products", "inventory", "shipments", "events", "audit_log", "accounts", "regions"]
COLS = ["id", "name", "status", "created_at", "updated_at", "amount", "qty", "price",
        "region", "customer_id", "order_id", "email", "flag", "score", "note", "total"]


def lit(r):
    k = r.randrange(6)
    if k == 0:
        return str(r.randrange(1, 100000))
    if k == 1:
        return "%d.%02d" % (r.randrange(1000), r.randrange(100))
    if k == 2:
        return "'%s'" % r.choice(["abc", "O''Brien", "2024-01-31", "pending", "x y z", "EU"])
    if k == 3:
        return "-%d" % r.randrange(1, 500)
    if k == 4:
        return "'%s-%04d'" % (r.choice(WORDS), r.randrange(10000))
    return str(r.randrange(10))


def cols(r, n, alias=""):
    return ", ".join(alias + c for c in r.sample(COLS, n))


def where(r, alias=""):
    parts = []
    for _ in range(r.randrange(1, 5)):
        c = alias + r.choice(COLS)
        k = r.randrange(5)
        if k == 0:
            parts.append("%s IN (%s)" % (c, ", ".join(lit(r) for _ in range(r.randrange(2, 40)))))
        elif k == 1:
            parts.append("%s BETWEEN %s AND %s" % (c, lit(r), lit(r)))
        elif k == 2:
            parts.append("%s IS NULL" % c)
        else:
            parts.append("%s %s %s" % (c, r.choice(["=", "<>", "<", ">=", "LIKE"]), lit(r)))
    return " AND ".join(parts)


def ansi(r):
    k = r.randrange(8)
    t, u = r.sample(WORDS, 2)
    if k <= 2:
        return "SELECT %s FROM %s WHERE %s" % (cols(r, r.randrange(1, 8)), t, where(r))
    if k == 3:
        return ("SELECT %s FROM %s a JOIN %s b ON a.id = b.%s_id LEFT JOIN %s c ON c.id = a.%s WHERE %s "
                "ORDER BY a.%s DESC LIMIT %d" % (cols(r, 4, "a."), t, u, t[:-1], r.choice(WORDS),
                                                 r.choice(COLS), where(r, "a."), r.choice(COLS), r.randrange(1, 500)))
    if k == 4:
        return "SELECT %s FROM %s WHERE id IN (SELECT %s_id FROM %s WHERE %s) AND %s" % (
            cols(r, 3), t, t[:-1], u, where(r), where(r))
    if k == 5:
        cs = r.sample(COLS, r.randrange(2, 7))
        rows = ", ".join("(%s)" % ", ".join(lit(r) for _ in cs) for _ in range(r.randrange(1, 30)))
        return "INSERT INTO %s (%s) VALUES %s" % (t, ", ".join(cs), rows)
    if k == 6:
        sets = ", ".join("%s = %s" % (c, lit(r)) for c in r.sample(COLS, r.randrange(1, 6)))
        return "UPDATE %s SET %s WHERE %s" % (t, sets, where(r))
    return "DELETE FROM %s WHERE %s" % (t, where(r))


def tsql(r):
    k = r.randrange(9)
    t = "[dbo].[%s]" % r.choice(WORDS).title()
    tag = ""
    if r.randrange(4) == 0:
        tag = "/* app=%s, route=/api/%s */ " % (r.choice(["web", "batch", "reports"]), r.choice(WORDS))
    if k <= 2:
        n = r.randrange(1, 5)
        decl = ",".join("@P%d %s" % (i, r.choice(["int", "nvarchar(4000)", "datetime2(7)", "bigint"]))
                        for i in range(1, n + 1))
        conds = " AND ".join("[t].[%s] = @P%d" % (r.choice(COLS).title(), i) for i in range(1, n + 1))
        return "%s(%s)SELECT TOP (%d) %s FROM %s AS [t] WITH (NOLOCK) WHERE %s" % (
            tag, decl, r.randrange(1, 1000), ", ".join("[t].[%s]" % c.title() for c in r.sample(COLS, 5)), t, conds)
    if k == 3:
        return "%sEXEC [dbo].[usp_Get%s] @CustomerId = %d, @Name = N'%s', @From = '2024-0%d-01'" % (
            tag, r.choice(WORDS).title(), r.randrange(100000), r.choice(["Ann", "Bob", "Zoë"]), r.randrange(1, 10))
    if k == 4:
        return ("SET NOCOUNT ON; DECLARE @id int = %d; UPDATE %s SET [Status] = N'%s', [UpdatedAt] = SYSUTCDATETIME() "
                "WHERE [Id] = @id; SELECT @@ROWCOUNT" % (r.randrange(10 ** 6), t, r.choice(["done", "new"])))
    if k == 5:
        rows = ", ".join("(%d, N'%s', %s)" % (r.randrange(10 ** 6), r.choice(WORDS), lit(r))
                         for _ in range(r.randrange(1, 50)))
        return "%sINSERT INTO %s ([Id], [Name], [Value]) VALUES %s" % (tag, t, rows)
    if k == 6:
        return ("SELECT s.session_id, r.status, t.text FROM sys.dm_exec_sessions s LEFT JOIN sys.dm_exec_requests r "
                "ON s.session_id = r.session_id CROSS APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE s.session_id > %d"
                % r.randrange(50))
    if k == 7:
        return ("%sWITH cte AS (SELECT [Id], ROW_NUMBER() OVER (PARTITION BY [Region] ORDER BY [CreatedAt] DESC) AS rn "
                "FROM %s WHERE [Amount] > %s) SELECT * FROM cte WHERE rn = 1 AND [Id] IN (%s)" % (
                    tag, t, lit(r), ", ".join(str(r.randrange(10 ** 5)) for _ in range(r.randrange(2, 60)))))
    return "%sSELECT COUNT(*) FROM %s WHERE [Tmp_%08x] = 0x%X AND [Col%d] IS NOT NULL" % (
        tag, t, r.randrange(2 ** 32), r.randrange(2 ** 32), r.randrange(100))


def write(path, gen, size, seed):
    r = random.Random(seed)
    total = 0
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        while total < size:
            line = gen(r) + ";\n"
            f.write(line)
            total += len(line.encode("utf-8"))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    size = int(float(sys.argv[2]) * 1e6) if len(sys.argv) > 2 else 6_000_000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "ansi.sql"), ansi, size, seed)
    write(os.path.join(out, "tsql.sql"), tsql, size, seed + 1)


if __name__ == "__main__":
    main()
