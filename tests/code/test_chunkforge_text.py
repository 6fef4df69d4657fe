"""Keyword enrichment, question hints and embedding text: worked examples,
errors, and equivalence with Python's re on hostile and random texts."""
import random

import pytest

from chunkforge_support import NOT_WHITESPACE, WHITESPACE, Chunkforge, Index, ref

E = Chunkforge._enrich_keywords
H = Chunkforge._generate_qa_hints
FORGE = Chunkforge(None, Index())
T = FORGE._prepare_embedding_text


@pytest.mark.parametrize("given, expected", [
    ({}, []),
    ({"keywords": ["a", "self", "cls", "none", "true", "false", "None", "x", "Keep", "Keep"]}, ["None", "Keep"]),
    ({"name": "XMLParser"}, ["XMLParser", "parser"]),
    ({"name": "parse_HTTPResponse"}, ["parse_HTTPResponse", "parse", "response", "httpresponse"]),
    ({"name": "UserService.get_user"},
     ["UserService.get_user", "user", "service", "get", "userservice.get", "userservice", "get_user"]),
    ({"name": "None", "type": "Function"}, ["None", "function"]),
    ({"content": "@app.route('/api/users/<id>', methods=['GET'])"},
     ["app.route", "/api/users/<id>", "api", "users", "<id>", "get", "app", "route"]),
    ({"content": "db.query('users')"}, ["users", "users_table", "db", "query"]),
    ({"content": "self.save("}, ["save"]),
    ({"content": "from . import utils"}, ["utils"]),
    ({"content": 'methods=["POST", \'PUT\']'}, ["put"]),
    ({"content": "try: x()\nexcept ValueError: raise KeyError"}, ["valueerror", "keyerror"]),
    ({"summary": "Handles OAuth and JWT refresh via the Rest api"}, ["handles", "rest", "oauth", "jwt", "api"]),
])
def test_enrich_keywords_worked_examples(given, expected):
    original = given.get("keywords")
    chunk = dict(given)
    assert E(chunk) is chunk
    assert chunk["keywords"] == expected
    if original is not None:
        assert chunk["keywords"] is not original and given["keywords"] == original


WORKED = {"name": "UserService.get_user", "type": "method", "summary": "Fetches a user by id",
          "content": "@app.route('/users/<id>', methods=['GET'])\n"
                     "def get_user(id): return db.query('users').get(id)",
          "keywords": ["users", "lookup"], "start_line": 10, "end_line": 11}


def test_embedding_text_worked_example():
    assert T(dict(WORKED)).split("\n") == [
        "method UserService.get_user",
        "Method get_user of class UserService",
        "Fetches a user by id",
        "@app.route('/users/<id>', methods=['GET'])",
        "def get_user(id): return db.query('users').get(id)",
        "Decorators: @app.route('/users/<id>', methods=['GET'])",
        "HTTP methods: 'GET'",
        "Database tables: users",
        "Related questions: What does get_user do? | How does get_user work? | How does UserService handle "
        "get_user? | Which functions interact with the users table? | How is the users table used?",
        "Keywords: users, lookup",
        "Lines: 10-11",
    ]


@pytest.mark.parametrize("chunk, text", [
    ({}, ""),
    ({"type": "class"}, "class\nRelated questions: What does the  class do? | How does  work?"),
    ({"name": "a.b.c", "type": "method"},
     "method a.b.c\nMethod c of class a.b\nRelated questions: What does c do? | How does c work? | "
     "How does a handle c?"),
    ({"start_line": 5, "end_line": 0}, "Lines: 5-0"),
    ({"start_line": 0, "end_line": 0}, ""),
    ({"content": "db.select('x')"}, "db.select('x')\nDatabase tables: x"),
    ({"content": "x" * 700}, "x" * 600),
    ({"content": "y" * 600 + " raise Boom raise Boom"}, "y" * 600 + "\nExceptions: Boom"),
    ({"type": 7, "name": "f"}, "7 f"),
])
def test_embedding_text_edges(chunk, text):
    assert T(chunk) == text


@pytest.mark.parametrize("chunk, hints", [
    ({"type": "function", "name": "f",
      "content": "db.insert('a'); db.update('b'); db.delete('c')"},
     ["What does f do?", "How does f work?", "Which functions interact with the a table?",
      "How is the a table used?", "Which functions interact with the b table?"]),
    ({"summary": "Resets the Password and refreshes the TOKEN"},
     ["What happens when a user forgets their password?", "What happens when a token expires?"]),
    ({"content": "jwt.encode(x); cache; rate; smtp"},
     ["How is security implemented?", "What security measures are in place?", "How is caching used?",
      "How to improve performance?", "How are API endpoints protected?"]),
    ({"content": "JWT_token and limitless"}, []),
    ({"summary": "schema migration"}, ["How are database schema changes managed?"]),
])
def test_qa_hints(chunk, hints):
    assert H(chunk) == hints


@pytest.mark.parametrize("call", [E, H, T])
@pytest.mark.parametrize("bad", [None, [], "text", 3])
def test_chunk_must_be_a_dict(call, bad):
    with pytest.raises(TypeError, match="must be dict"):
        call(bad)


@pytest.mark.parametrize("chunk", [
    {"keywords": None}, {"keywords": "abc"}, {"keywords": [["x"]]}, {"keywords": [1]},
    {"name": 5}, {"content": 1.5}, {"summary": ["x"]}, {"type": 1},
])
def test_enrich_rejects_fields_of_the_wrong_kind(chunk):
    with pytest.raises(TypeError):
        E(dict(chunk))


@pytest.mark.parametrize("chunk", [{"name": 5}, {"summary": 1}, {"content": b"x"}, {"keywords": [3]},
                                   {"keywords": "abc"}])
def test_embedding_text_rejects_fields_of_the_wrong_kind(chunk):
    with pytest.raises(TypeError):
        T(dict(chunk))


# ---- equivalence with Python's re -------------------------------------------

HOSTILE = [
    "caf\u00e9 na\u00efve \u00dfStra\u00dfe \u4e2d\u6587.query('\u8868') \u0663\u0664 \u00bd \u216b \u3007",
    "@\U0001d518pp.route('/\U0001d518/\u00e9') \U0001d7d9\U0001d7da",
    "\u0301today @x\u0301y.z(q) a\u0301.b\u0301(",
    "\ud800 @a\udc00b.route('/\ud800/x') db.query('t\ud800') raise E\udfff",
    "\u017fmtp \u212aey \u0130P\u0130 AP\u0131 JW\u0054 oaUTH redIS cors REST\u0301",
    "limit\u0131 l\u0130mit pass\u017fword \u212aache? ttl_ LRU2",
    "XMLParser\n", "ABCDef\n\n", "HTTPServer\nX", "getHTTP\n", "ABC",
    "from\u00a0os.path\u3000import\u2028join except\x1cKeyError raise\x1fX",
    "db.query\u200b('a') db.query\ufeff('b') db.query\u180e('c')",
    "methods = [ 'GET' , \"POST\", 'put_x' ] methods=[]",
    "@a.route (  \"/x/y//z/\"  , methods=['DELETE'])",
    "x.insert(\"users')\n.from('a'); .select ( 'b' )",
    "Xx" * 3000 + "\n" + "@a" * 2000 + ".b(" * 500,
    "q" * 4000 + " db.query('long') " + "\u00e9" * 4000,
    "SELF.Save(); cls.Make(); Self.run(); CLS.go(); a.b.c.d(",
    "\u0130stanbul \u03a3\u0391\u03a3 \u0391\u03a3.\u0392 \u1e9e\u1e9e",
]
HOSTILE += [f"db.query{w}({w}'t{ord(w)}'){w}raise{w}E{ord(w)} from{w}m{ord(w)}" for w in WHITESPACE + NOT_WHITESPACE]

ALPHABET = (["@", "app", ".", "route", "(", ")", "'", '"', "/", "methods", "=", "[", "]", "query", "insert", "select",
             "delete", "from", "import", "raise", "except", "self", "cls", "_", "JWT", "api", "OAuth", "token", "cache",
             "ttl", "rate", "limit", "smtp", "email", "password", "Reset", "refresh", "migration", "XML", "Parser",
             "get", "User", "db", "x", "7", "\u00e9", "\u4e2d", "\u0663", "\u00bd", "\u0301", "\ud800",
             "\U0001d518", "\u017f", "\u212a", "\u0130", "\u0131", "\u200b", "\n", "\u0391\u03a3"]
            + list(WHITESPACE))


def random_texts(n, seed=1234):
    rnd = random.Random(seed)
    return ["".join(rnd.choice(ALPHABET) for _ in range(rnd.randint(1, 40))) for _ in range(n)]


def both(chunk):
    return dict(chunk), dict(chunk)


@pytest.mark.parametrize("text", HOSTILE + random_texts(300))
def test_same_as_python_re(text):
    for fields in ({"name": text, "content": text, "summary": text, "type": "method"},
                   {"name": text[:30], "content": text, "summary": text[::-1], "type": "class"}):
        ours, theirs = both(fields)
        assert E(ours)["keywords"] == ref.enrich_keywords(theirs)["keywords"]
        assert H(ours) == ref.qa_hints(theirs)
        assert T(ours) == ref.embedding_text(theirs)


def test_very_long_texts_stay_linear():
    # Python's re needs minutes here (the call pattern rescans every start);
    # the result is known without it.
    text = "q" * 1_000_000 + " db.query('long') " + "XyZw" * 250_000
    chunk = {"content": text, "summary": text}
    assert E(dict(chunk))["keywords"] == ["long", "long_table", "db", "query", "xyzw" * 250_000]
