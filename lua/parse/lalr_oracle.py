# Differential test of the hand-written parser against a table-driven LALR(1) parser of the
# front end's grammar, built here the way yacc builds one: precedence and associativity for
# operator conflicts, shift for the others, the earlier rule for reduce/reduce, and default
# reductions (the most frequent reduce of a state is taken on any lookahead without an entry,
# which is what makes an expression statement fail with "parse error" before the next token is
# judged).
#
# Random token sequences (grammar-generated programs, mutated ones and random noise) are
# written one token per line, parsed by lua_parse_dump (parse_dump_main.cc) and by the
# tables here; the results must agree exactly: the tree with every line number when accepted,
# else the message and the line (= token) where the parse stopped.
#
#   python3 lalr_oracle.py PATH/TO/lua_parse_dump [SEED] [CASES]
import random
import subprocess
import sys
from collections import defaultdict

RULES_TXT = r"""
chunk: statlist
chunk: statlist laststat
chunk: statlist laststat ';'
statlist:
statlist: statlist stat
statlist: statlist ';'
block: chunk
stat: varlist '=' exprlist
stat: prefixexp
stat: TDo block TEnd
stat: TWhile expr TDo block TEnd
stat: TRepeat block TUntil expr
stat: TIf expr TThen block elseifs TEnd
stat: TIf expr TThen block elseifs TElse block TEnd
stat: TFor TIdent '=' expr ',' expr TDo block TEnd
stat: TFor TIdent '=' expr ',' expr ',' expr TDo block TEnd
stat: TFor namelist TIn exprlist TDo block TEnd
stat: TFunction funcname funcbody
stat: TLocal TFunction TIdent funcbody
stat: TLocal namelist '=' exprlist
stat: TLocal namelist
stat: T2Colon TIdent T2Colon
stat: TGoto TIdent
elseifs:
elseifs: elseifs TElseIf expr TThen block
laststat: TReturn
laststat: TReturn exprlist
laststat: TBreak
funcname: dottedname
funcname: dottedname ':' TIdent
dottedname: TIdent
dottedname: dottedname '.' TIdent
varlist: var
varlist: varlist ',' var
var: TIdent
var: prefixexp '[' expr ']'
var: prefixexp '.' TIdent
namelist: TIdent
namelist: namelist ',' TIdent
exprlist: expr
exprlist: exprlist ',' expr
expr: TNil
expr: TFalse
expr: TTrue
expr: TNumber
expr: T3Comma
expr: function
expr: prefixexp
expr: string
expr: tableconstructor
expr: expr TOr expr
expr: expr TAnd expr
expr: expr '>' expr
expr: expr '<' expr
expr: expr TGte expr
expr: expr TLte expr
expr: expr TEqeq expr
expr: expr TNeq expr
expr: expr T2Comma expr
expr: expr '+' expr
expr: expr '-' expr
expr: expr '*' expr
expr: expr '/' expr
expr: expr '%' expr
expr: expr '^' expr
expr: '-' expr %prec UNARY
expr: TNot expr %prec UNARY
expr: '#' expr %prec UNARY
string: TString
prefixexp: var
prefixexp: parencall
prefixexp: functioncall
prefixexp: '(' expr ')'
parencall: '(' functioncall ')'
functioncall: prefixexp args
functioncall: prefixexp ':' TIdent args
args: '(' ')'
args: '(' exprlist ')'
args: tableconstructor
args: string
function: TFunction funcbody
funcbody: '(' parlist ')' block TEnd
funcbody: '(' ')' block TEnd
parlist: T3Comma
parlist: namelist
parlist: namelist ',' T3Comma
tableconstructor: '{' '}'
tableconstructor: '{' fieldlist '}'
fieldlist: field
fieldlist: fieldlist fieldsep field
fieldlist: fieldlist fieldsep
field: TIdent '=' expr
field: '[' expr ']' '=' expr
field: expr
fieldsep: ','
fieldsep: ';'
"""

PREC = [("left", ["TOr"]), ("left", ["TAnd"]),
        ("left", ["'>'", "'<'", "TGte", "TLte", "TEqeq", "TNeq"]),
        ("right", ["T2Comma"]), ("left", ["'+'", "'-'"]), ("left", ["'*'", "'/'", "'%'"]),
        ("right", ["UNARY"]), ("right", ["'^'"])]
prec = {}
for lvl, (assoc, toks) in enumerate(PREC):
    for t in toks:
        prec[t] = (lvl + 1, assoc)

rules = [("$accept", ["chunk", "$end"], None)]
for line in RULES_TXT.strip().split("\n"):
    lhs, rhs = line.split(":", 1)
    parts = rhs.split()
    rp = None
    if "%prec" in parts:
        i = parts.index("%prec")
        rp = parts[i + 1]
        parts = parts[:i]
    rules.append((lhs.strip(), parts, rp))
assert len(rules) == 97, len(rules)
nonterms = set(r[0] for r in rules)
symbols = set()
for l, r, _ in rules:
    symbols.add(l)
    symbols.update(r)
terms = sorted(s for s in symbols if s not in nonterms)

def rule_prec(i):
    l, r, rp = rules[i]
    if rp:
        return prec.get(rp)
    for s in reversed(r):
        if s in terms:
            return prec.get(s)
    return None

by_lhs = defaultdict(list)
for i, (l, r, _) in enumerate(rules):
    by_lhs[l].append(i)

# FIRST and nullable
nullable = set()
first = defaultdict(set)
for t in terms:
    first[t] = {t}
changed = True
while changed:
    changed = False
    for l, r, _ in rules:
        if all(s in nullable for s in r) and l not in nullable:
            nullable.add(l); changed = True
        for s in r:
            before = len(first[l])
            first[l] |= first[s]
            if len(first[l]) != before:
                changed = True
            if s not in nullable:
                break

def first_seq(seq, la):
    out = set()
    for s in seq:
        out |= first[s]
        if s not in nullable:
            return out
    out.add(la)
    return out

# LR(0) states
def closure0(items):
    res = set(items)
    stack = list(items)
    while stack:
        r, d = stack.pop()
        rhs = rules[r][1]
        if d < len(rhs) and rhs[d] in nonterms:
            for j in by_lhs[rhs[d]]:
                if (j, 0) not in res:
                    res.add((j, 0)); stack.append((j, 0))
    return res

start = frozenset([(0, 0)])
states = [start]
index = {start: 0}
gotos = {}
i = 0
while i < len(states):
    cl = closure0(states[i])
    nxt = defaultdict(set)
    for r, d in cl:
        rhs = rules[r][1]
        if d < len(rhs):
            nxt[rhs[d]].add((r, d + 1))
    for sym, k in nxt.items():
        k = frozenset(k)
        if k not in index:
            index[k] = len(states); states.append(k)
        gotos[(i, sym)] = index[k]
    i += 1

# Lookahead propagation
def closure1(items):
    # items: set of (r, d, la)
    res = set(items)
    stack = list(items)
    while stack:
        r, d, la = stack.pop()
        rhs = rules[r][1]
        if d < len(rhs) and rhs[d] in nonterms:
            for b in first_seq(rhs[d + 1:], la):
                for j in by_lhs[rhs[d]]:
                    it = (j, 0, b)
                    if it not in res:
                        res.add(it); stack.append(it)
    return res

la = defaultdict(set)  # (state, kernel item) -> lookaheads
la[(0, (0, 0))].add("#EOF")
prop = defaultdict(set)
for si, k in enumerate(states):
    for item in k:
        for r, d, a in closure1({(item[0], item[1], "#")}):
            rhs = rules[r][1]
            if d < len(rhs):
                tgt = (gotos[(si, rhs[d])], (r, d + 1))
                if a == "#":
                    prop[(si, item)].add(tgt)
                else:
                    la[tgt].add(a)
changed = True
while changed:
    changed = False
    for src, tgts in prop.items():
        for t in tgts:
            before = len(la[t])
            la[t] |= la[src]
            if len(la[t]) != before:
                changed = True

# 193 states, plus the one after the end marker that yacc leaves implicit.
assert len(states) == 194, len(states)

# Action tables
ACC = ("acc",)
actions = []
defaults = []
for si, k in enumerate(states):
    items = set()
    for item in k:
        for a in la[(si, item)]:
            items.add((item[0], item[1], a))
    cl = closure1(items)
    act = {}
    for r, d, a in cl:
        rhs = rules[r][1]
        if d < len(rhs):
            s = rhs[d]
            if s in terms:
                if s == "$end":
                    act[s] = ACC
                else:
                    act[s] = ("s", gotos[(si, s)])
    reds = defaultdict(set)
    for r, d, a in cl:
        if d == len(rules[r][1]) and r != 0:
            reds[a].add(r)
    for a, rs in reds.items():
        r = min(rs)  # reduce/reduce: earlier rule
        if a in act and act[a][0] == "s":
            rp = rule_prec(r)
            tp = prec.get(a)
            if rp and tp:
                if tp[0] > rp[0] or (tp[0] == rp[0] and tp[1] == "right"):
                    continue  # shift
                act[a] = ("r", r)
            else:
                continue  # shift by default
        else:
            act[a] = ("r", r)
    # default reduction: the most frequent reduce
    cnt = defaultdict(int)
    for a, x in act.items():
        if x[0] == "r":
            cnt[x[1]] += 1
    dflt = None
    if cnt:
        dflt = min(cnt, key=lambda r: (-cnt[r], r))
        act = {a: x for a, x in act.items() if x != ("r", dflt)}
    actions.append(act)
    defaults.append(dflt)

# ---- Tree building, rendered like ast::Dump ----
class N:
    def __init__(self, kind, line=0, **kw):
        self.kind = kind; self.line = line; self.lastline = 0
        self.__dict__.update(kw)

def head(n, name):
    s = f"{name}@{n.line}"
    if n.lastline:
        s += f"-{n.lastline}"
    return s

def q(s):
    return '"' + s + '"'

def rexpr(e):
    if e is None:
        return "nil"
    k = e.kind
    if k in ("True", "False", "Nil"):
        return head(e, k)
    if k == "Number":
        return head(e, "Number") + f"({e.value})"
    if k == "String":
        return head(e, "String") + f"({q(e.value)})"
    if k == "Dots":
        return head(e, "Dots") + ("(adjust)" if e.adjust else "")
    if k == "Ident":
        return head(e, "Ident") + f"({e.value})"
    if k == "Index":
        return head(e, "Index") + f"({rexpr(e.obj)} {rexpr(e.key)})"
    if k == "Table":
        return head(e, "Table") + "(" + " ".join("{" + rexpr(f[0]) + " " + rexpr(f[1]) + "}" for f in e.fields) + ")"
    if k == "Call":
        s = head(e, "Call!" if e.adjust else "Call") + "("
        if e.recv is not None:
            s += rexpr(e.recv) + ":" + e.method
        else:
            s += rexpr(e.func)
        return s + " [" + " ".join(rexpr(a) for a in e.args) + "])"
    if k == "Op":
        return head(e, "Op") + f"({e.op} {rexpr(e.l)} {rexpr(e.r)})"
    if k in ("Neg", "Not", "Len"):
        return head(e, k) + f"({rexpr(e.e)})"
    if k == "Function":
        return head(e, "Function") + "([" + " ".join(e.names) + "]" + ("..." if e.vargs else "") + " " + rblock(e.stmts) + ")"
    raise Exception(k)

def rblock(l):
    return "{" + "; ".join(rstmt(s) for s in l) + "}"

def rstmt(s):
    k = s.kind
    if k == "Assign":
        return head(s, "Assign") + "([" + " ".join(map(rexpr, s.lhs)) + "] [" + " ".join(map(rexpr, s.rhs)) + "])"
    if k == "Local":
        return head(s, "Local") + "([" + " ".join(s.names) + "] [" + " ".join(map(rexpr, s.exprs)) + "])"
    if k == "CallStmt":
        return head(s, "CallStmt") + f"({rexpr(s.e)})"
    if k == "Do":
        return head(s, "Do") + f"({rblock(s.stmts)})"
    if k == "While":
        return head(s, "While") + f"({rexpr(s.cond)} {rblock(s.stmts)})"
    if k == "Repeat":
        return head(s, "Repeat") + f"({rblock(s.stmts)} {rexpr(s.cond)})"
    if k == "If":
        return head(s, "If") + f"({rexpr(s.cond)} {rblock(s.then)} {rblock(s.els)})"
    if k == "NumFor":
        return head(s, "NumFor") + f"({s.name} {rexpr(s.init)} {rexpr(s.limit)} {rexpr(s.step)} {rblock(s.stmts)})"
    if k == "GenFor":
        return head(s, "GenFor") + "([" + " ".join(s.names) + "] [" + " ".join(map(rexpr, s.exprs)) + "] " + rblock(s.stmts) + ")"
    if k == "FuncDef":
        fn = s.name
        if fn.recv is not None:
            nm = rexpr(fn.recv) + ":" + fn.method
        else:
            nm = rexpr(fn.func)
        return head(s, "FuncDef") + f"({nm} {rexpr(s.func)})"
    if k == "Return":
        return head(s, "Return") + "([" + " ".join(map(rexpr, s.exprs)) + "])"
    if k == "Break":
        return head(s, "Break")
    if k == "Label":
        return head(s, "Label") + f"({s.name})"
    if k == "Goto":
        return head(s, "Goto") + f"({s.label})"
    raise Exception(k)

OPS = {"TOr": "or", "TAnd": "and", "'>'": ">", "'<'": "<", "TGte": ">=", "TLte": "<=",
       "TEqeq": "==", "TNeq": "~=", "T2Comma": "..", "'+'": "+", "'-'": "-", "'*'": "*",
       "'/'": "/", "'%'": "%", "'^'": "^"}

def act(r, v, toks):
    # v: list of values; terminals are (kind, str, line)
    def T(i): return v[i]
    if r in (1, 7, 29, 47, 48, 49, 50, 70, 71, 72, 78):
        return v[0] if r != 78 else v[1]
    if r in (2, 3): return v[0] + [v[1]]
    if r in (4, 24, 77): return []
    if r == 5: return v[0] + [v[1]]
    if r == 6: return v[0]
    if r == 8:
        s = N("Assign", v[0][0].line, lhs=v[0], rhs=v[2]); return s
    if r == 9:
        if v[0].kind != "Call": raise ParseError()
        return N("CallStmt", v[0].line, e=v[0])
    if r == 10:
        s = N("Do", T(0)[2], stmts=v[1]); s.lastline = T(2)[2]; return s
    if r == 11:
        s = N("While", T(0)[2], cond=v[1], stmts=v[3]); s.lastline = T(4)[2]; return s
    if r == 12:
        s = N("Repeat", T(0)[2], cond=v[3], stmts=v[1]); s.lastline = v[3].line; return s
    if r in (13, 14):
        s = N("If", T(0)[2], cond=v[1], then=v[3], els=[])
        cur = s
        for e in v[4]:
            cur.els = [e]; cur = e
        if r == 14:
            cur.els = v[6]; s.lastline = T(7)[2]
        else:
            s.lastline = T(5)[2]
        return s
    if r == 15:
        s = N("NumFor", T(0)[2], name=T(1)[1], init=v[3], limit=v[5], step=None, stmts=v[7]); s.lastline = T(8)[2]; return s
    if r == 16:
        s = N("NumFor", T(0)[2], name=T(1)[1], init=v[3], limit=v[5], step=v[7], stmts=v[9]); s.lastline = T(10)[2]; return s
    if r == 17:
        s = N("GenFor", T(0)[2], names=v[1], exprs=v[3], stmts=v[5]); s.lastline = T(6)[2]; return s
    if r == 18:
        s = N("FuncDef", T(0)[2], name=v[1], func=v[2]); s.lastline = v[2].lastline; return s
    if r == 19:
        s = N("Local", T(0)[2], names=[T(2)[1]], exprs=[v[3]]); s.lastline = v[3].lastline; return s
    if r == 20: return N("Local", T(0)[2], names=v[1], exprs=v[3])
    if r == 21: return N("Local", T(0)[2], names=v[1], exprs=[])
    if r == 22: return N("Label", T(0)[2], name=T(1)[1])
    if r == 23: return N("Goto", T(0)[2], label=T(1)[1])
    if r == 25: return v[0] + [N("If", T(1)[2], cond=v[2], then=v[4], els=[])]
    if r == 26: return N("Return", T(0)[2], exprs=[])
    if r == 27: return N("Return", T(0)[2], exprs=v[1])
    if r == 28: return N("Break", T(0)[2])
    if r == 30: return N("FuncName", func=None, recv=v[0].func, method=T(2)[1])
    if r == 31: return N("FuncName", func=N("Ident", T(0)[2], value=T(0)[1]), recv=None, method="")
    if r == 32:
        k = N("String", T(2)[2], value=T(2)[1])
        return N("FuncName", func=N("Index", T(2)[2], obj=v[0].func, key=k), recv=None, method="")
    if r in (33, 38, 40): return [v[0] if r != 38 else T(0)[1]]
    if r in (34, 41): return v[0] + [v[2]]
    if r == 39: return v[0] + [T(2)[1]]
    if r == 35: return N("Ident", T(0)[2], value=T(0)[1])
    if r == 36: return N("Index", v[0].line, obj=v[0], key=v[2])
    if r == 37: return N("Index", v[0].line, obj=v[0], key=N("String", T(2)[2], value=T(2)[1]))
    if r == 42: return N("Nil", T(0)[2])
    if r == 43: return N("False", T(0)[2])
    if r == 44: return N("True", T(0)[2])
    if r == 45: return N("Number", T(0)[2], value=T(0)[1])
    if r == 46: return N("Dots", T(0)[2], adjust=False)
    if 51 <= r <= 65:
        return N("Op", v[0].line, op=OPS[T(1)[0]], l=v[0], r=v[2])
    if r in (66, 67, 68):
        return N({66: "Neg", 67: "Not", 68: "Len"}[r], v[1].line, e=v[1])
    if r == 69: return N("String", T(0)[2], value=T(0)[1])
    if r == 73:
        e = v[1]
        if e.kind == "Dots": e.adjust = True
        e.line = T(0)[2]
        return e
    if r == 74:
        v[1].adjust = True; return v[1]
    if r == 75: return N("Call", v[0].line, func=v[0], recv=None, method="", args=v[1], adjust=False)
    if r == 76: return N("Call", v[0].line, func=None, recv=v[0], method=T(2)[1], args=v[3], adjust=False)
    if r in (79, 80): return [v[0]]
    if r == 81:
        f = v[1]; f.line = T(0)[2]; return f
    if r == 82:
        f = N("Function", T(0)[2], names=v[1][0], vargs=v[1][1], stmts=v[3]); f.lastline = T(4)[2]; return f
    if r == 83:
        f = N("Function", T(0)[2], names=[], vargs=False, stmts=v[2]); f.lastline = T(3)[2]; return f
    if r == 84: return ([], True)
    if r == 85: return (list(v[0]), False)
    if r == 86: return (list(v[0]), True)
    if r == 87: return N("Table", T(0)[2], fields=[])
    if r == 88: return N("Table", T(0)[2], fields=v[1])
    if r == 89: return [v[0]]
    if r == 90: return v[0] + [v[2]]
    if r == 91: return v[0]
    if r == 92: return (N("String", T(0)[2], value=T(0)[1]), v[2])
    if r == 93: return (v[1], v[4])
    if r == 94: return (None, v[0])
    if r in (95, 96): return T(0)[1]
    raise Exception(r)

class ParseError(Exception):
    pass

def parse_tree(tokens, texts):
    """Returns ('ok', dump) or (msg, pos)."""
    stack = [0]
    vals = [None]
    pos = 0
    while True:
        s = stack[-1]
        a = actions[s]
        t = tokens[pos] if pos < len(tokens) else "$end"
        x = a.get(t)
        if x is None:
            if defaults[s] is None:
                return ("syntax error", pos)
            x = ("r", defaults[s])
        if x == ACC:
            return ("ok", "|".join(rstmt(st) for st in vals[-1]))
        if x[0] == "s":
            stack.append(x[1]); vals.append((t, texts[pos], pos + 1)); pos += 1
            continue
        r = x[1]
        l, rhs, _ = rules[r]
        n = len(rhs)
        kids = vals[len(vals) - n:] if n else []
        try:
            v = act(r, kids, tokens)
        except ParseError:
            return ("parse error", pos)
        if n:
            del stack[-n:]; del vals[-n:]
        stack.append(gotos[(stack[-1], l)]); vals.append(v)

# ---- The differential run ----

TEXT = {
    "TAnd": "and", "TBreak": "break", "TDo": "do", "TElse": "else", "TElseIf": "elseif",
    "TEnd": "end", "TFalse": "false", "TFor": "for", "TFunction": "function", "TIf": "if",
    "TIn": "in", "TLocal": "local", "TNil": "nil", "TNot": "not", "TOr": "or",
    "TReturn": "return", "TRepeat": "repeat", "TThen": "then", "TTrue": "true",
    "TUntil": "until", "TWhile": "while", "TGoto": "goto", "TEqeq": "==", "TNeq": "~=",
    "TLte": "<=", "TGte": ">=", "T2Comma": "..", "T3Comma": "...", "T2Colon": "::",
    "TIdent": "x", "TNumber": "1", "TString": "'s'",
}
TERMS = [t for t in terms if t not in ("$end", "UNARY")]

def text(t):
    if t in TEXT:
        return TEXT[t]
    assert t[0] == "'" and t[-1] == "'", t
    return t[1:-1]

def gen(sym, depth, rng):
    if sym not in nonterms:
        return [sym]
    rs = by_lhs[sym]
    if depth > 6:
        # prefer short rules
        rs = sorted(rs, key=lambda r: len(rules[r][1]))[:max(1, len(rs) // 2)]
    r = rng.choice(rs)
    out = []
    for s in rules[r][1]:
        out += gen(s, depth + 1, rng)
        if len(out) > 60:
            break
    return out

def mutate(toks, rng):
    toks = list(toks)
    for _ in range(rng.randint(1, 2)):
        op = rng.randint(0, 3)
        i = rng.randint(0, len(toks))
        if op == 0 and toks:
            del toks[min(i, len(toks) - 1)]
        elif op == 1:
            toks.insert(i, rng.choice(TERMS))
        elif op == 2 and toks:
            toks[min(i, len(toks) - 1)] = rng.choice(TERMS)
        elif toks:
            j = rng.randint(0, len(toks) - 1)
            k = min(i, len(toks) - 1)
            toks[j], toks[k] = toks[k], toks[j]
    return toks

def main():
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    rng = random.Random(seed)
    cases = []
    while len(cases) < n:
        t = gen("chunk", 0, rng)
        if len(t) > 80:
            continue
        k = rng.random()
        if k < 0.3:
            cases.append(t)
        elif k < 0.9:
            cases.append(mutate(t, rng))
        else:
            cases.append([rng.choice(TERMS) for _ in range(rng.randint(1, 6))])
    def tok_texts(c):
        out = []
        for i, t in enumerate(c):
            if t == "TIdent": out.append(f"v{i}")
            elif t == "TNumber": out.append(str(i))
            elif t == "TString": out.append(f"s{i}")
            else: out.append(text(t) if t not in ("'.'",) else "")
        return out
    def src_text(c):
        tt = tok_texts(c)
        return "\n".join((f"'{x}'" if c[i] == "TString" else (x if c[i] != "'.'" else ".")) for i, x in enumerate(tt))
    src = "".join(src_text(c) + "\0" for c in cases)
    out = subprocess.run([sys.argv[1]], input=src.encode(), capture_output=True).stdout
    lines = out.decode().split("\n")[:-1]
    if len(lines) != len(cases):
        print(f"parse_dump gave {len(lines)} results for {len(cases)} cases")
        sys.exit(1)
    bad = 0
    oks = 0
    for c, line in zip(cases, lines):
        want = parse_tree(c, tok_texts(c))
        if want[0] == "ok":
            if line == "ok " + want[1]:
                oks += 1
                continue
            got = line
        else:
            msg, pos = want
            wline = pos + 1 if pos < len(c) else -1
            exp = f"{msg} {wline}"
            if line == exp:
                continue
            got = line
        bad += 1
        if bad <= 15:
            print("MISMATCH", c, "want", want, "got", got)
    print(f"cases {len(cases)} accepted {oks} mismatches {bad}")
    sys.exit(1 if bad else 0)

if __name__ == "__main__":
    main()
