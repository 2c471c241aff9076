"""Catalogs reflected from real engines: SQLite files, DuckDB and a PostgreSQL server started here."""
import collections
import importlib.util
import itertools
import json
import logging
import os
import pathlib
import sqlite3

import pytest

sa = pytest.importorskip("sqlalchemy")

from askweave import schemasift  # noqa: E402
from askweave import sql  # noqa: E402

import pg_server  # noqa: E402
from pg_server import pg  # noqa: E402,F401  (the session's PostgreSQL server)

SPIDER = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "spider" / "catalogs.json"
if not SPIDER.exists():
    SPIDER = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "spider" / "catalogs.json"


# One shop schema on every engine. Differences: how comments are written, and type names.
SHOP = """
CREATE TABLE customers ( -- People who buy
  customer_id INTEGER PRIMARY KEY, -- Unique customer
  full_name VARCHAR(80) NOT NULL,
  region VARCHAR(20), -- Sales region
  signup_date DATE
);
CREATE TABLE orders (
  order_id INTEGER NOT NULL,
  line_no INTEGER NOT NULL,
  customer_id INTEGER REFERENCES customers(customer_id),
  amount DECIMAL(10,2),
  created_at TIMESTAMP,
  PRIMARY KEY (order_id, line_no)
);
CREATE TABLE shipments (
  shipment_id INTEGER PRIMARY KEY,
  order_id INTEGER,
  line_no INTEGER,
  FOREIGN KEY (order_id, line_no) REFERENCES orders(order_id, line_no)
);
CREATE TABLE profiles (
  customer_id INTEGER PRIMARY KEY REFERENCES customers(customer_id),
  bio TEXT
);
CREATE VIEW big_orders AS SELECT order_id, amount FROM orders WHERE amount > 100;
"""
COMMENTS = """
COMMENT ON TABLE customers IS 'People who buy';
COMMENT ON COLUMN customers.customer_id IS 'Unique customer';
COMMENT ON COLUMN customers.region IS 'Sales region';
"""
ROWS = """
INSERT INTO customers VALUES (1, 'Ada', 'north', '2024-01-05'), (2, 'Ben', 'south', NULL),
  (3, 'Chloe', NULL, '2024-02-01'), (4, 'Dev', 'north', '2024-03-01');
INSERT INTO orders VALUES (10, 1, 1, 120.50, '2024-04-01 10:00:00'), (10, 2, 1, 30.00, '2024-04-01 10:00:00'),
  (11, 1, 2, 99.99, NULL);
INSERT INTO shipments VALUES (100, 10, 1);
"""
TYPES = {
    "sqlite": {"INTEGER": "INTEGER", "VARCHAR(80)": "VARCHAR(80)", "VARCHAR(20)": "VARCHAR(20)", "DATE": "DATE",
               "DECIMAL(10,2)": "DECIMAL(10,2)", "TIMESTAMP": "TIMESTAMP", "TEXT": "TEXT"},
    "duckdb": {"INTEGER": "INTEGER", "VARCHAR(80)": "VARCHAR", "VARCHAR(20)": "VARCHAR", "DATE": "DATE",
               "DECIMAL(10,2)": "DECIMAL(10,2)", "TIMESTAMP": "TIMESTAMP", "TEXT": "VARCHAR"},
    "postgresql": {"INTEGER": "INTEGER", "VARCHAR(80)": "VARCHAR(80)", "VARCHAR(20)": "VARCHAR(20)", "DATE": "DATE",
                   "DECIMAL(10,2)": "NUMERIC(10, 2)", "TIMESTAMP": "TIMESTAMP WITHOUT TIME ZONE",
                   "TEXT": "TEXT"},
}
DECLARED = {
    "customers": [("customer_id", "INTEGER", False), ("full_name", "VARCHAR(80)", False),
                  ("region", "VARCHAR(20)", True), ("signup_date", "DATE", True)],
    "orders": [("order_id", "INTEGER", False), ("line_no", "INTEGER", False), ("customer_id", "INTEGER", True),
               ("amount", "DECIMAL(10,2)", True), ("created_at", "TIMESTAMP", True)],
    "shipments": [("shipment_id", "INTEGER", False), ("order_id", "INTEGER", True), ("line_no", "INTEGER", True)],
    "profiles": [("customer_id", "INTEGER", False), ("bio", "TEXT", True)],
}


def _statements(script):
    return [s.strip() for s in script.split(";") if s.strip()]


def make_sqlite(path, rows=True):
    con = sqlite3.connect(path)
    con.executescript(SHOP + (ROWS if rows else ""))
    con.close()
    return f"sqlite:///{path}"


def make_duckdb(path, rows=True):
    import duckdb

    con = duckdb.connect(str(path))
    for stmt in _statements(SHOP) + _statements(COMMENTS) + (_statements(ROWS) if rows else []):
        con.execute(stmt)
    con.close()
    return f"duckdb:///{path}"


def make_postgres(server, name, rows=True):
    server.psql(f"CREATE DATABASE {name}")
    server.psql(SHOP + COMMENTS + (ROWS if rows else "") + "ANALYZE;", database=name)
    return server.url(database=name)


_DATABASES = itertools.count(1)


@pytest.fixture(params=["sqlite", "duckdb", "postgresql"])
def shop(request, tmp_path):
    """(engine name, URL) of a freshly built shop database with rows."""
    if request.param == "sqlite":
        return "sqlite", make_sqlite(tmp_path / "shop.db")
    if request.param == "duckdb":
        pytest.importorskip("duckdb_engine")
        return "duckdb", make_duckdb(tmp_path / "shop.duckdb")
    server = request.getfixturevalue("pg")
    name = f"shop_{next(_DATABASES)}"
    return "postgresql", make_postgres(server, name)


def test_reflects_tables_views_columns_keys_and_comments(shop):
    engine, url = shop
    catalog = sql.reflect_catalog(url)
    assert isinstance(catalog, schemasift.MetadataCatalog)
    assert catalog.extra["dialect"] == engine
    tables = {t.table_name: t for t in catalog.tables}
    assert [t.table_name for t in catalog.tables][-1] == "big_orders"  # tables first, then views
    assert sorted(tables) == sorted([*DECLARED, "big_orders"])
    assert tables["big_orders"].extra == {"table_type": "view"}
    assert [c.name for c in tables["big_orders"].columns] == ["order_id", "amount"]
    for name, declared in DECLARED.items():
        table = tables[name]
        assert table.extra == {}
        got = [(c.name, c.type, c.nullable) for c in table.columns]
        assert got == [(n, TYPES[engine][t], nullable) for n, t, nullable in declared], name
    keys = {t: [c.name for c in tables[t].columns if c.is_primary_key] for t in DECLARED}
    assert keys == {"customers": ["customer_id"], "orders": ["order_id", "line_no"],
                    "shipments": ["shipment_id"], "profiles": ["customer_id"]}
    fks = {(t, c.name) for t in DECLARED for c in tables[t].columns if c.is_foreign_key}
    assert fks == {("orders", "customer_id"), ("shipments", "order_id"), ("shipments", "line_no"),
                   ("profiles", "customer_id")}
    rels = sorted((r.from_table, r.from_column, r.to_table, r.to_column, r.relationship_type, json.dumps(r.extra))
                  for r in catalog.relationships)
    composite = json.dumps({"constraint_columns": ["order_id", "line_no"],
                            "referenced_columns": ["order_id", "line_no"]})
    assert rels == sorted([
        ("orders", "customer_id", "customers", "customer_id", "many_to_one", "{}"),
        ("shipments", "order_id", "orders", "order_id", "many_to_one", composite),
        ("shipments", "line_no", "orders", "line_no", "many_to_one", composite),
        ("profiles", "customer_id", "customers", "customer_id", "one_to_one", "{}"),
    ])
    assert tables["customers"].description == "People who buy"
    assert [c.description for c in tables["customers"].columns] == ["Unique customer", "", "Sales region", ""]
    # roles are the normalizer's own inference from names, types and key flags
    for table in catalog.tables:
        for c in table.columns:
            raw = {"name": c.name, "type": c.type, "is_primary_key": c.is_primary_key,
                   "is_foreign_key": c.is_foreign_key}
            assert c.role == schemasift.CatalogNormalizer._infer_role(raw), (table.table_name, c.name)
    # nothing read that was not asked for
    assert all(t.row_count is None for t in catalog.tables)
    assert all(c.sample_values == [] for t in catalog.tables for c in t.columns)
    # include_tables keeps database order and views
    some = sql.reflect_catalog(url, include_tables=["profiles", "big_orders", "customers"])
    assert [t.table_name for t in some.tables] == [n for n in (t.table_name for t in catalog.tables)
                                                   if n in ("profiles", "big_orders", "customers")]
    assert [(r.from_table, r.to_table) for r in some.relationships] == [("profiles", "customers")]
    # the catalog selects like a hand-written one
    result = schemasift.select_metadata("total amount by region", catalog, strategy="lexical")
    assert {"orders", "customers"} <= {t["table_name"] for t in result.selected_metadata["tables"]}


def test_samples_and_row_counts_only_when_asked_and_bounded(shop, monkeypatch):
    engine, url = shop
    catalog = sql.reflect_catalog(url, sample_values=2, row_counts=True)
    tables = {t.table_name: t for t in catalog.tables}
    assert {n: t.row_count for n, t in tables.items()} == {
        "customers": 4, "orders": 3, "shipments": 1, "profiles": 0, "big_orders": 1}
    assert all("row_count_estimated" not in t.extra for t in catalog.tables)
    columns = {c.name: c.sample_values for c in tables["customers"].columns}
    assert sorted(columns["customer_id"]) in ([1, 2], [1, 3], [1, 4], [2, 3], [2, 4], [3, 4])
    assert len(columns["region"]) == 2 and set(columns["region"]) <= {"north", "south"}  # distinct, no NULL
    assert all(isinstance(v, str) for v in columns["signup_date"]) and len(columns["signup_date"]) == 2
    amounts = {c.name: c.sample_values for c in tables["orders"].columns}["amount"]
    assert len(amounts) == 2 and set(amounts) <= {"120.50", "30.00", "99.99", 120.5, 30.0, 99.99}
    assert {c.name: c.sample_values for c in tables["profiles"].columns} == {"customer_id": [], "bio": []}
    # the prompt form of the catalog stays JSON-ready
    json.dumps(catalog.to_prompt_dict())

    monkeypatch.setattr(sql, "ROW_COUNT_LIMIT", 2)
    monkeypatch.setattr(sql, "SAMPLE_SCAN_ROWS", 1)
    bounded = {t.table_name: t for t in sql.reflect_catalog(url, sample_values=5, row_counts=True).tables}
    assert bounded["customers"].extra.get("row_count_estimated") is True
    # beyond the bound: the engine's estimate where it keeps one, else the bound itself
    assert bounded["customers"].row_count in ((4, 2) if engine != "sqlite" else (2,))
    assert bounded["shipments"].row_count == 1 and "row_count_estimated" not in bounded["shipments"].extra
    assert all(len(c.sample_values) <= 1 for t in bounded.values() for c in t.columns)
    assert len({c.name: c for c in bounded["customers"].columns}["full_name"].sample_values) == 1


def test_engine_objects_and_other_schemas(tmp_path, pg):
    url = make_postgres(pg, "schemas_db", rows=False)
    pg.psql("CREATE SCHEMA sales; CREATE TABLE sales.invoices (invoice_id int PRIMARY KEY, "
            "customer_id int REFERENCES public.customers(customer_id), total numeric(12,2));"
            "CREATE MATERIALIZED VIEW sales.invoice_totals AS SELECT sum(total) AS total FROM sales.invoices;",
            database="schemas_db")
    engine = sa.create_engine(url)
    try:
        catalog = sql.reflect_catalog(engine, schema="sales")
        # an engine passed in stays usable
        with engine.connect() as conn:
            assert conn.exec_driver_sql("SELECT 1").scalar() == 1
    finally:
        engine.dispose()
    assert [t.table_name for t in catalog.tables] == ["invoices", "invoice_totals"]
    assert catalog.tables[1].extra == {"table_type": "materialized_view"}
    assert catalog.extra["schema"] == "sales"
    assert [(r.from_table, r.to_table) for r in catalog.relationships] == [("invoices", "public.customers")]
    assert "public" == sql.reflect_catalog(url).extra["schema"]


def test_sqlite_file_given_as_a_path_and_duckdb_detected_by_content(tmp_path):
    db = tmp_path / "shop.db"
    make_sqlite(db, rows=False)
    by_url = sql.reflect_catalog(f"sqlite:///{db}")
    assert sql.reflect_catalog(db) == sql.reflect_catalog(str(db)) == by_url
    assert by_url.database == "shop"
    if importlib.util.find_spec("duckdb_engine"):
        duck = tmp_path / "other.data"
        make_duckdb(duck, rows=False)
        assert sql.file_url(duck).startswith("duckdb:///")
        assert [t.table_name for t in sql.reflect_catalog(duck).tables] == \
            [t.table_name for t in by_url.tables]


@pytest.mark.parametrize("sql_text, expected", [
    ("CREATE TABLE t ( -- the table\n  a INT, -- about a\n  -- about b\n  \"b c\" TEXT,\n  d INT -- about d\n)",
     {"": "the table", "a": "about a", "b c": "about b", "d": "about d"}),
    ("CREATE TABLE t ( -- one line\n a INT, b TEXT)", {"": "one line"}),
    ("CREATE TABLE t (\n  [x y] INT, -- bracketed\n  `z` INT,  -- ticked\n  w TEXT DEFAULT '--not a comment',\n"
     "  PRIMARY KEY ([x y]) -- not a column\n)", {"x y": "bracketed", "z": "ticked"}),
    ("CREATE TABLE t (\n  a NUMERIC(10, 2), -- scaled\n  b /* inline */ INT -- after a block comment\n)",
     {"a": "scaled", "b": "after a block comment"}),
    ("CREATE TABLE t (\n  a INT,\n  b INT\n)", {}),
])
def test_ddl_comments(sql_text, expected):
    assert sql.ddl_comments(sql_text) == expected
    con = sqlite3.connect(":memory:")
    con.execute(sql_text)  # what SQLite accepts and stores as written
    stored = con.execute("SELECT sql FROM sqlite_master").fetchone()[0]
    assert sql.ddl_comments(stored) == expected


def _bad_inputs(tmp_path, pg=None):
    cases = [
        ("not a url at all", ValueError, "not a database URL"),
        ("nosuchdb://user:hunter2pw@host/db", ValueError, "unknown database type 'nosuchdb'"),
        (f"sqlite:///{tmp_path}/missing.db", FileNotFoundError, "no sqlite database file"),
    ]
    if importlib.util.find_spec("pymssql") is None:
        cases.append(("mssql+pymssql://user:hunter2pw@host/db", ImportError, "'pymssql' driver"))
    if pg is not None:
        cases += [
            (pg.url(password="hunter2pw"), ConnectionError, "password authentication failed"),
            (pg.url(database="no_such_db"), ConnectionError, 'database "no_such_db" does not exist'),
            (f"postgresql+psycopg2://{pg_server.USER}:hunter2pw@127.0.0.1:1/x", ConnectionError, "cannot connect"),
        ]
    return cases


def test_bad_input_names_the_problem_and_never_the_password(tmp_path, pg, caplog):
    caplog.set_level(logging.DEBUG, logger="askweave")
    for url, error, words in _bad_inputs(tmp_path, pg):
        with pytest.raises(error) as info:
            sql.reflect_catalog(url)
        message = str(info.value)
        assert words in message, (url, message)
        assert "hunter2pw" not in message and pg_server.PASSWORD not in message
        if "://" in url and "user:" in url:
            assert "***" in message, message
    assert not (tmp_path / "missing.db").exists()  # a mistyped path creates no empty database
    not_a_database = tmp_path / "notes.db"
    not_a_database.write_text("hello, this is text\n" * 100)
    with pytest.raises(RuntimeError, match="cannot read the catalog of sqlite:///.*notes.db: file is not a database"):
        sql.reflect_catalog(f"sqlite:///{not_a_database}")
    db = tmp_path / "shop.db"
    make_sqlite(db, rows=False)
    with pytest.raises(ValueError, match="schema 'nope' does not exist"):
        sql.reflect_catalog(db, schema="nope")
    with pytest.raises(ValueError, match="include_tables names tables that do not exist.*: ghost, spirit"):
        sql.reflect_catalog(db, include_tables=["customers", "ghost", "spirit"])
    with pytest.raises(ValueError, match="sample_values"):
        sql.reflect_catalog(db, sample_values=-1)
    with pytest.raises(TypeError, match="engine_or_url"):
        sql.reflect_catalog(42)
    good = make_postgres(pg, "masked_db", rows=False)
    with pytest.raises(ValueError, match=r"schema 'nope' does not exist in postgresql\+psycopg2://askweave:\*\*\*@"):
        sql.reflect_catalog(good, schema="nope")
    catalog = sql.reflect_catalog(good, sample_values=1, row_counts=True)
    assert pg_server.PASSWORD not in repr(catalog) + json.dumps(catalog.to_prompt_dict())
    logged = "\n".join(r.getMessage() for r in caplog.records)
    assert "reflected 4 tables, 1 views and 4 relationships from postgresql+psycopg2://askweave:***@" in logged
    assert pg_server.PASSWORD not in logged and "hunter2pw" not in logged


def test_mask_url_hides_passwords_and_secret_query_values():
    assert sql.mask_url("postgresql://u:pw@h:5/d?sslmode=require&password=x&api_token=y") == \
        "postgresql://u:***@h:5/d?api_token=***&password=***&sslmode=require"
    assert sql.mask_url("not a url") == "<unparsable URL>"


@pytest.mark.parametrize("progress", [True, None, False])
def test_progress_bar_only_when_asked_or_on_a_terminal(tmp_path, capsys, progress):
    db = tmp_path / "wide.db"
    con = sqlite3.connect(db)
    con.executescript("".join(f"CREATE TABLE t{i} (id INTEGER PRIMARY KEY, v TEXT);" for i in range(30)))
    con.close()
    catalog = sql.reflect_catalog(db, progress=progress, row_counts=True)
    assert len(catalog.tables) == 30
    err = capsys.readouterr().err
    if progress:
        assert "\r" in err and "reflecting wide [" in err and "60/60" in err
        assert err.endswith("\r\033[K")  # the line is cleared when done
    else:  # captured output is no terminal
        assert err == ""


def _spider_catalogs():
    if not SPIDER.exists():
        pytest.skip("the shared Spider catalogs are not there")
    return json.loads(SPIDER.read_text(encoding="utf-8"))


def _quote(name):
    return '"' + name.replace('"', '""') + '"'


def spider_ddl(catalog):
    """CREATE statements for a Spider catalog, with its natural names as comments."""
    statements = []
    for table in catalog["tables"]:
        name = table["table_name"]
        lines = [f"{_quote(c['name'])} {c['type']}" for c in table["columns"]]
        keys = [c["name"] for c in table["columns"] if c.get("is_primary_key")]
        if keys:
            lines.append(f"PRIMARY KEY ({', '.join(map(_quote, keys))})")
        for rel in catalog["relationships"]:
            if rel["from_table"] == name:
                lines.append(f"FOREIGN KEY ({_quote(rel['from_column'])}) "
                             f"REFERENCES {_quote(rel['to_table'])} ({_quote(rel['to_column'])})")
        body = []
        for i, line in enumerate(lines):
            comma = "," if i < len(lines) - 1 else ""
            column = table["columns"][i] if i < len(table["columns"]) else None
            body.append(f"  {line}{comma}" + (f" -- {column['description']}" if column else ""))
        statements.append(f"CREATE TABLE {_quote(name)} ( -- {table['business_name']}\n" + "\n".join(body) + "\n)")
    return statements


def test_spider_schemas_round_trip_through_sqlite(tmp_path):
    catalogs = _spider_catalogs()
    assert len(catalogs) == 166
    for db_id, source in catalogs.items():
        # SQLite's own bookkeeping table cannot be created by hand, and is not the user's
        source = dict(source, tables=[t for t in source["tables"] if t["table_name"] != "sqlite_sequence"])
        path = tmp_path / f"{db_id}.sqlite"
        con = sqlite3.connect(path)
        con.executescript("PRAGMA synchronous = OFF; BEGIN;\n" + ";\n".join(spider_ddl(source)) + ";\nCOMMIT;")
        con.close()
        catalog = sql.reflect_catalog(path)
        assert catalog.database == db_id
        expected = {t["table_name"]: t for t in source["tables"]}
        got = {t.table_name: t for t in catalog.tables}
        assert sorted(got) == sorted(expected), db_id
        fk_columns = {(r["from_table"], r["from_column"]) for r in source["relationships"]}
        for name, table in expected.items():
            reflected = got[name]
            assert reflected.description == table["business_name"], (db_id, name)
            # SQLite spells its own type names in capitals ("text" -> "TEXT"), others as declared
            assert [(c.name, c.type.lower(), c.description, c.is_primary_key, c.is_foreign_key)
                    for c in reflected.columns] == \
                [(c["name"], c["type"].lower(), c["description"], bool(c.get("is_primary_key")),
                  (name, c["name"]) in fk_columns) for c in table["columns"]], (db_id, name)
            # the same roles as the source catalog read by the normalizer, key flags added
            loose = {"tables": [{"table_name": name, "columns": [
                dict(c, is_foreign_key=(name, c["name"]) in fk_columns) for c in table["columns"]]}]}
            assert [c.role for c in reflected.columns] == \
                [c.role for c in schemasift.CatalogNormalizer.normalize(loose).tables[0].columns], (db_id, name)
        relationships = collections.Counter((r.from_table, r.from_column, r.to_table, r.to_column)
                                            for r in catalog.relationships)
        assert relationships == collections.Counter(
            (r["from_table"], r["from_column"], r["to_table"], r["to_column"]) for r in source["relationships"]), \
            db_id
