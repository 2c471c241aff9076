"""The ``askweave`` command line, run as a user runs it: the installed console script in a subprocess."""
import json
import os
import pathlib
import pty
import select
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest

from askweave import schemasift, turnlens
from askweave.demos.schemasift import demo_catalog
from askweave.demos.turnlens import demo_card

import pg_server
from pg_server import pg  # noqa: F401  (the session's PostgreSQL server)

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOUR_MESSAGES = ["Show total revenue by region for last 6 months", "make it monthly", "make it segment based",
                 "Which banks had the most failed payments?"]


def _command():
    script = pathlib.Path(sys.executable).parent / "askweave"
    if script.exists():
        return [str(script)]
    if os.environ.get("CI"):
        raise RuntimeError("the askweave console script is not installed next to the interpreter")
    # a source checkout run with PYTHONPATH=python: the same entry point, through -m
    return [sys.executable, "-m", "askweave"]


ASKWEAVE = _command()


def run(*args, stdin=None, check_code=0):
    proc = subprocess.run(ASKWEAVE + [str(a) for a in args], input=stdin, capture_output=True, text=True,
                          timeout=300)
    if check_code is not None:
        assert proc.returncode == check_code, (args, proc.returncode, proc.stdout, proc.stderr)
    return proc


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli")
    catalog = root / "catalog.json"
    catalog.write_text(json.dumps(demo_catalog()), encoding="utf-8")
    shop = root / "shop.db"
    shutil.copy(ROOT / "python" / "askweave" / "demos" / "shop.db", shop)
    card = demo_card()
    fields = ["turn_id", "user_question", "resolved_question", "assistant_answer_summary", "task_type",
              "artifact_type", "topic_keywords", "entities", "selected_metadata_ids", "query_state", "sql"]
    cards = root / "cards.jsonl"
    cards.write_text(json.dumps({f: getattr(card, f) for f in fields}) + "\n", encoding="utf-8")
    return {"catalog": catalog, "shop": shop, "cards": cards, "root": root}


def _library_selection(question, catalog, **config):
    if isinstance(catalog, dict):
        catalog = schemasift.CatalogNormalizer.normalize(catalog)
    return schemasift.SchemaSift(schemasift.SelectorConfig(**config)).select(question, catalog)


@pytest.mark.parametrize("source", ["json", "stdin", "sqlite-file", "sqlite-url"])
def test_select_prints_what_the_library_selects(files, source):
    question = "Show total revenue by region for last 6 months"
    stdin = None
    if source == "json":
        catalog_arg, catalog = files["catalog"], demo_catalog()
    elif source == "stdin":
        catalog_arg, catalog, stdin = "-", demo_catalog(), json.dumps(demo_catalog())
    else:
        pytest.importorskip("sqlalchemy")
        from askweave.sql import reflect_catalog

        catalog_arg = files["shop"] if source == "sqlite-file" else f"sqlite:///{files['shop']}"
        catalog = reflect_catalog(files["shop"])
    options = ["--strategy", "lexical", "--top-tables", "2", "--columns-per-table", "4"]
    expected = _library_selection(question, catalog, strategy="lexical", top_k_tables=2, max_columns_per_table=4)

    prompt = json.loads(run("select", catalog_arg, question, *options, stdin=stdin).stdout)
    assert prompt == json.loads(json.dumps(expected.selected_metadata))

    full = json.loads(run("select", catalog_arg, question, *options, "--format", "json", stdin=stdin).stdout)
    assert full["selected_metadata"] == prompt
    assert full["metrics"]["catalog_hash"] == expected.metrics.catalog_hash
    assert set(full) == {"selected_metadata", "metrics", "intent", "debug"}

    text = run("select", catalog_arg, question, *options, "--format", "text", stdin=stdin).stdout
    assert text.startswith(f"question: {question}\n")
    assert expected.metrics.summary() in text and f"catalog hash {expected.metrics.catalog_hash}" in text
    for table in expected.selected_metadata["tables"]:
        assert f"{table['table_name']}  (score {table['score']:.3f}: " in text
        for col in table["columns"]:
            assert any(line.split()[:1] == [col["name"]] and col["role"] in line for line in text.splitlines())
    reasons = expected.debug["table_rankings"][0]["reasons"]
    assert "; ".join(reasons) in text

    figures = run("hash", catalog_arg, "--format", "json", stdin=stdin).stdout
    figures = json.loads(figures)
    assert figures["catalog_hash"] == expected.metrics.catalog_hash
    assert figures["characters"] == expected.metrics.input_chars
    assert figures["estimated_tokens"] == expected.metrics.input_estimated_tokens
    assert figures["tables"] + figures["views"] == expected.metrics.input_tables
    assert figures["columns"] == expected.metrics.input_columns


def test_select_options_reach_the_selector(files):
    question = "customer age group"
    out = run("select", files["catalog"], question, "--strategy", "lexical", "--top-tables", "1",
              "--require", "sales_orders", "--max-output-chars", "300", "--format", "json").stdout
    result = json.loads(out)
    expected = schemasift.SchemaSift(schemasift.SelectorConfig(strategy="lexical", top_k_tables=1,
                                                               max_output_chars=300)) \
        .select(question, schemasift.CatalogNormalizer.normalize(demo_catalog()), required_tables=["sales_orders"])
    assert result["selected_metadata"] == json.loads(json.dumps(expected.selected_metadata))
    assert [t["table_name"] for t in result["selected_metadata"]["tables"]] == ["sales_orders"]
    # several tables in one --require, separated by commas
    both = json.loads(run("select", files["catalog"], question, "--strategy", "lexical", "--top-tables", "1",
                          "--require", "sales_orders,customers", "--require", "customers").stdout)
    expected = schemasift.SchemaSift(schemasift.SelectorConfig(strategy="lexical", top_k_tables=1)).select(
        question, schemasift.CatalogNormalizer.normalize(demo_catalog()),
        required_tables=["sales_orders", "customers", "customers"])
    assert both == json.loads(json.dumps(expected.selected_metadata))


def _one_line_error(proc, code, *words):
    assert proc.returncode == code, (proc.returncode, proc.stderr)
    assert proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("askweave"), proc.stderr
    assert "Traceback" not in proc.stderr
    for word in words:
        assert word in proc.stderr, proc.stderr
    return proc.stderr


@pytest.mark.parametrize("args, words", [
    ([], ["required: COMMAND"]),
    (["frobnicate"], ["invalid choice: 'frobnicate'"]),
    (["select", "CATALOG"], ["askweave select: error:", "required: QUESTION"]),
    (["select", "{catalog}", "q", "--top-tables", "0"], ["--top-tables", "must be at least 1"]),
    (["select", "{catalog}", "q", "--columns-per-table", "many"], ["not a whole number: 'many'"]),
    (["select", "{catalog}", "q", "--format", "yaml"], ["invalid choice: 'yaml'"]),
    (["select", "{catalog}", "q", "--strategy", "magic"], ["invalid choice: 'magic'"]),
    (["select", "{catalog}", "q", "--require", "ghost"], ["--require names tables not in the catalog: ghost"]),
    (["select", "{catalog}", "  "], ["QUESTION is empty"]),
    (["select", "{catalog}", "q", "--sample-values", "3"], ["apply to databases"]),
    (["resolve", "hello"], ["--cards"]),
    (["hash"], ["required: CATALOG"]),
    (["chat", "-"], ["chat reads its messages from standard input"]),
])
def test_usage_errors_exit_2_with_one_line(files, args, words):
    args = [a.format(catalog=files["catalog"]) for a in args]
    _one_line_error(run(*args, check_code=None), 2, *words)


def test_failures_exit_1_with_one_line_and_a_traceback_only_on_debug(files, tmp_path):
    missing = tmp_path / "missing.json"
    bad_json = tmp_path / "bad.json"
    bad_json.write_text("{'tables': }", encoding="utf-8")
    a_list = tmp_path / "list.json"
    a_list.write_text("[1, 2]", encoding="utf-8")
    empty = tmp_path / "empty.json"
    empty.write_text("{}", encoding="utf-8")
    bad_cards = tmp_path / "cards.jsonl"
    bad_cards.write_text('{"turn_id": 1, "colour": "red"}\n', encoding="utf-8")
    cases = [
        (["select", missing, "q"], ["no such catalog file", str(missing)]),
        (["select", bad_json, "q"], ["not valid JSON", "line 1, column 2"]),
        (["hash", a_list], ["not a JSON list"]),
        (["hash", empty], ["the catalog has no tables"]),
        (["select", tmp_path, "q"], ["catalog is a directory"]),
        (["resolve", "--cards", bad_cards, "hi"], ["card 1", "colour"]),
        (["resolve", "--cards", missing, "hi"], ["no such cards file"]),
        (["hash", "nosuchdb://me:hunter2pw@db.example/x"], ["unknown database type 'nosuchdb'", "me:***@"]),
        (["hash", f"sqlite:///{tmp_path}/nothing.db"], ["no sqlite database file"]),
    ]
    for args, words in cases:
        message = _one_line_error(run(*args, check_code=None), 1, *words)
        assert "hunter2pw" not in message
    debug = run("--debug", "select", missing, "q", check_code=None)
    assert debug.returncode == 1 and "Traceback" in debug.stderr and "FileNotFoundError" in debug.stderr


def test_database_errors_mask_the_password(pg, tmp_path):
    pytest.importorskip("psycopg2")
    url = pg.url(password="hunter2pw")
    for args in (["hash", url], ["select", url, "revenue"], ["chat", url]):
        message = _one_line_error(run(*args, stdin="", check_code=None), 1, "password authentication failed",
                                  f"{pg_server.USER}:***@")
        assert "hunter2pw" not in message
    pg.psql("CREATE DATABASE cli_db")
    pg.psql("CREATE TABLE sales (sale_id int PRIMARY KEY, region text, amount numeric(10,2));"
            "COMMENT ON COLUMN sales.amount IS 'Sale amount'; INSERT INTO sales VALUES (1, 'north', 5.5);",
            database="cli_db")
    good = pg.url(database="cli_db")
    out = run("hash", good, "--format", "json").stdout
    assert json.loads(out)["tables"] == 1 and pg_server.PASSWORD not in out
    prompt = json.loads(run("select", good, "amount by region", "--sample-values", "2", "--row-counts").stdout)
    columns = {c["name"]: c for c in prompt["tables"][0]["columns"]}
    assert columns["amount"]["description"] == "Sale amount" and columns["region"]["sample_values"] == ["north"]
    assert prompt["tables"][0]["row_count"] == 1
    # samples reach the prompt only when asked for
    plain = json.loads(run("select", good, "amount by region").stdout)
    assert all("sample_values" not in c for c in plain["tables"][0]["columns"])
    bad_schema = run("hash", good, "--schema", "nope", check_code=None)
    _one_line_error(bad_schema, 1, "schema 'nope' does not exist", ":***@")


def test_resolve_prints_the_library_resolution(files):
    cards = [turnlens.TurnContextCard(**json.loads(line)) for line in files["cards"].read_text().splitlines()]
    for message in ["make it category based", "consider monthly?", "what else we get?"]:
        expected = turnlens.TurnLens().resolve(message, cards)
        out = json.loads(run("resolve", "--cards", files["cards"], message).stdout)
        assert out == json.loads(json.dumps(expected.to_dict(), default=str))
        text = run("resolve", "--cards", files["cards"], message, "--format", "text").stdout
        assert f"context type       {expected.context_type}\n" in text
        assert f"resolved question  {expected.resolved_question}\n" in text
        assert f"route              {expected.route}\n" in text
    # a JSON list works too, and standard input
    as_list = files["root"] / "cards.json"
    as_list.write_text("[" + files["cards"].read_text().strip() + "]", encoding="utf-8")
    a = run("resolve", "--cards", as_list, "make it category based").stdout
    b = run("resolve", "--cards", "-", "make it category based", stdin=files["cards"].read_text()).stdout
    assert a == b == run("resolve", "--cards", files["cards"], "make it category based").stdout
    active = json.loads(run("resolve", "--cards", files["cards"], "make it category based",
                            "--active-turn", "1").stdout)
    assert active["base_turn_id"] == 1


def _library_conversation(catalog, messages):
    from askweave._host import Conversation

    conversation = Conversation(catalog, schemasift.SelectorConfig(strategy="lexical"))
    return [conversation.ask(m) for m in messages]


def test_chat_through_a_pipe_runs_the_host_loop(files):
    pytest.importorskip("sqlalchemy")
    from askweave.sql import reflect_catalog

    turns = _library_conversation(reflect_catalog(files["shop"]), TOUR_MESSAGES)
    stdin = "\n".join(TOUR_MESSAGES[:2] + ["", "   "] + TOUR_MESSAGES[2:]) + "\n"
    out = run("chat", files["shop"], "--strategy", "lexical", "--format", "jsonl", stdin=stdin).stdout
    records = [json.loads(line) for line in out.splitlines()]
    assert [r["message"] for r in records] == TOUR_MESSAGES
    assert [(r["context_type"], r["resolved_question"], r["tables"]) for r in records] == \
        [(t.resolution.context_type, t.resolution.resolved_question, t.tables) for t in turns]
    assert records[1]["context_type"] == "modify_previous_query"
    assert records[1]["resolved_question"].startswith("Show monthly sum revenue by region")
    text = run("chat", files["shop"], "--strategy", "lexical", stdin=stdin).stdout.splitlines()
    assert text[0] == f"[1] fresh_question: {TOUR_MESSAGES[0]}"
    assert text[1].startswith(f"    tables kept: {', '.join(turns[0].tables)} | tables 6 → ")
    assert text[2] == f"[2] modify_previous_query: {turns[1].resolution.resolved_question}"
    assert len(text) == 8
    # quit ends the loop; nothing after it is read
    assert run("chat", files["catalog"], stdin="revenue by region\nquit\nmore\n").stdout.count("\n[") == 0
    assert len(run("chat", files["catalog"], stdin="revenue by region\nquit\nmore\n").stdout.splitlines()) == 2


def _read_until(fd, marker, timeout=180.0):
    out = b""
    deadline = time.monotonic() + timeout
    while marker not in out:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"waited for {marker!r}, got {out!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            out += chunk
    return out


def test_chat_on_a_terminal(files):
    main, child = pty.openpty()
    proc = subprocess.Popen(ASKWEAVE + ["chat", str(files["catalog"]), "--strategy", "lexical"],
                            stdin=child, stdout=child, stderr=child, close_fds=True)
    os.close(child)
    try:
        banner = _read_until(main, b"you> ")
        assert b"askweave chat over sales_demo (2 tables)" in banner
        os.write(main, b"Show total revenue by region for last 6 months\n")
        first = _read_until(main, b"you> ")
        assert b"[1] fresh_question: Show total revenue by region for last 6 months" in first
        assert b"tables kept: sales_orders" in first
        os.write(main, b"make it category based\n")
        second = _read_until(main, b"you> ")
        assert b"[2] modify_previous_query: Show sum revenue by category" in second
        os.write(main, b"\x04")  # Ctrl-D
        assert proc.wait(timeout=180) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(main)


def test_tour_and_module_entry_points():
    tour = run("tour").stdout
    assert tour == subprocess.run([sys.executable, "-m", "askweave.demos.tour"], capture_output=True, text=True,
                                  check=True).stdout
    lines = tour.splitlines()
    assert lines[0].startswith("askweave tour")
    assert "5 tables and 1 view" in tour and "reflected with askweave.sql.reflect_catalog" in tour
    for number, message in enumerate(TOUR_MESSAGES, 1):
        assert f'   [{number}] "{message}"' in lines
    assert "taken as modify_previous_query: Show monthly sum revenue by region" in tour
    assert "3. Where to go next:" in tour
    version = subprocess.run([sys.executable, "-m", "askweave", "--version"], capture_output=True, text=True,
                             check=True).stdout
    assert version == run("--version").stdout and version.startswith("askweave ")
    assert subprocess.run([sys.executable, "-c", "import askweave.demos.tour, askweave.cli"], capture_output=True,
                          text=True, check=True).stdout == ""


def test_shipped_shop_database_is_what_its_script_builds(tmp_path):
    from askweave.demos import make_shop

    built = make_shop.build(str(tmp_path / "shop.db"))

    def dump(path):
        con = sqlite3.connect(path)
        try:
            return list(con.iterdump())
        finally:
            con.close()

    assert dump(built) == dump(make_shop.DEFAULT_PATH)


def test_tour_reads_the_same_catalog_without_sqlalchemy():
    pytest.importorskip("sqlalchemy")
    from askweave.demos import tour
    from askweave.sql import reflect_catalog

    assert tour._catalog_without_sqlalchemy() == reflect_catalog(tour.SHOP_DB)
