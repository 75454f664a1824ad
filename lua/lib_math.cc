// The math library.
#include <cmath>
#include <mutex>
#include <random>

#include "lua/lib.h"
#include "lua/vmops.h"

namespace lua {
namespace {

// Gives scripts the math module: each bound function reads its numbers from the state's stack,
// pushes its results and returns how many it pushed. OpenMath gathers them into the module table
// and adds two constants. The plain ones wrap a C library call, while the others take care of
// infinities, large exponents and empty ranges. Random numbers come from one generator for the
// whole process, seeded on first use from random_device. Generator hands out its mutex as well,
// and a caller must hold that lock while drawing, because each draw changes the generator's state.
std::mt19937_64& Generator(std::mutex** mu) {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  *mu = &m;
  return gen;
}

// expr is evaluated with x, argument 1, in scope, and its value is the single result.
#define ZV_MATH1(Name, expr)      \
  int Name(LState* L) {           \
    double x = L->CheckNumber(1); \
    L->PushNumber(expr);          \
    return 1;                     \
  }

ZV_MATH1(MathAbs, std::fabs(x))
ZV_MATH1(MathAcos, M_PI / 2 - std::asin(x))
ZV_MATH1(MathAsin, std::asin(x))
ZV_MATH1(MathAtan, std::atan(x))
ZV_MATH1(MathCeil, std::ceil(x))
ZV_MATH1(MathCos, std::cos(x))
ZV_MATH1(MathCosh, std::cosh(x))
ZV_MATH1(MathDeg, x * 180 / M_PI)
ZV_MATH1(MathExp, std::exp(x))
ZV_MATH1(MathFloor, std::floor(x))
ZV_MATH1(MathLog, std::log(x))
ZV_MATH1(MathLog10, std::log10(x))
ZV_MATH1(MathRad, x* M_PI / 180)
ZV_MATH1(MathSin, std::sin(x))
ZV_MATH1(MathSinh, std::sinh(x))
ZV_MATH1(MathSqrt, std::sqrt(x))
ZV_MATH1(MathTan, std::tan(x))
ZV_MATH1(MathTanh, std::tanh(x))
#undef ZV_MATH1

int MathAtan2(LState* L) {
  double y = L->CheckNumber(1), x = L->CheckNumber(2);
  L->PushNumber(std::atan2(y, x));
  return 1;
}

// The result takes the sign of x: -5 and 3 give -2.
int MathFmod(LState* L) {
  double x = L->CheckNumber(1), y = L->CheckNumber(2);
  L->PushNumber(std::fmod(x, y));
  return 1;
}

int MathMod(LState* L) {
  double x = L->CheckNumber(1), y = L->CheckNumber(2);
  L->PushNumber(LuaModulo(x, y));
  return 1;
}

int MathPow(LState* L) {
  double x = L->CheckNumber(1), y = L->CheckNumber(2);
  L->PushNumber(std::pow(x, y));
  return 1;
}

int MathFrexp(LState* L) {
  double x = L->CheckNumber(1);
  // frexp leaves the exponent unspecified for these, so they come back unchanged with exponent 0.
  if (std::isinf(x) || std::isnan(x)) {
    L->PushNumber(x);
    L->PushNumber(0);
    return 2;
  }
  int e = 0;
  // The size of m is in [0.5, 1): 8 gives 0.5 and 4. Zero gives 0 and 0.
  double m = std::frexp(x, &e);
  L->PushNumber(m);
  L->PushNumber(e);
  return 2;
}

int MathLdexp(LState* L) {
  double m = L->CheckNumber(1);
  int64_t e = L->CheckInt64(2);
  // Clamped before the cast to int, which would turn 4294967296 into 0 and return m unscaled. A
  // shift of 100000 already takes a nonzero finite double to infinity.
  if (e > 100000) e = 100000;
  if (e < -100000) e = -100000;
  L->PushNumber(std::ldexp(m, static_cast<int>(e)));
  return 1;
}

int MathMax(LState* L) {
  int n = L->GetTop();
  if (n == 0) L->RaiseErrorText("wrong number of arguments");
  double r = L->CheckNumber(1);
  for (int i = 2; i <= n; i++) {
    double b = L->CheckNumber(i);
    // A comparison with NaN is false, so a NaN stays when it comes first and is passed over later.
    if (r < b) r = b;
  }
  L->PushNumber(r);
  return 1;
}

int MathMin(LState* L) {
  int n = L->GetTop();
  if (n == 0) L->RaiseErrorText("wrong number of arguments");
  double r = L->CheckNumber(1);
  for (int i = 2; i <= n; i++) {
    double b = L->CheckNumber(i);
    if (r > b) r = b;
  }
  L->PushNumber(r);
  return 1;
}

int MathModf(LState* L) {
  double x = L->CheckNumber(1);
  double ip = std::trunc(x);
  // copysign keeps the sign on a zero fraction: -3 gives -3 and -0.
  double fp = std::isinf(x) ? std::nan("") : std::copysign(x - ip, x);
  L->PushNumber(ip);
  L->PushNumber(fp);
  return 2;
}

int MathRandom(LState* L) {
  std::mutex* mu;
  auto& gen = Generator(&mu);
  int n = L->GetTop();
  if (n == 0) {
    std::lock_guard<std::mutex> lock(*mu);
    L->PushNumber(std::uniform_real_distribution<double>(0, 1)(gen));
    return 1;
  }
  int64_t lo = 1, hi;
  if (n == 1) {
    hi = L->CheckInt64(1);
  } else {
    lo = L->CheckInt64(1);
    hi = L->CheckInt64(2);
  }
  // uniform_int_distribution requires lo <= hi, so an empty range is refused before the draw.
  if (hi < lo) L->ArgError(n == 1 ? 1 : 2, "interval is empty");
  std::lock_guard<std::mutex> lock(*mu);
  L->PushNumber(static_cast<double>(std::uniform_int_distribution<int64_t>(lo, hi)(gen)));
  return 1;
}

int MathRandomseed(LState* L) {
  // The argument is only checked; the shared generator is not reseeded.
  L->CheckInt64(1);
  return 0;
}

}  // namespace

int OpenMath(LState* L) {
  LValue m = L->RegisterModule(
      "math", {{"abs", MathAbs},     {"acos", MathAcos},     {"asin", MathAsin},
               {"atan", MathAtan},   {"atan2", MathAtan2},   {"ceil", MathCeil},
               {"cos", MathCos},     {"cosh", MathCosh},     {"deg", MathDeg},
               {"exp", MathExp},     {"floor", MathFloor},   {"fmod", MathFmod},
               {"frexp", MathFrexp}, {"ldexp", MathLdexp},   {"log", MathLog},
               {"log10", MathLog10}, {"max", MathMax},       {"min", MathMin},
               {"mod", MathMod},     {"modf", MathModf},     {"pow", MathPow},
               {"rad", MathRad},     {"random", MathRandom}, {"randomseed", MathRandomseed},
               {"sin", MathSin},     {"sinh", MathSinh},     {"sqrt", MathSqrt},
               {"tan", MathTan},     {"tanh", MathTanh}});
  m.AsTable()->rawSetString(L->NewString("pi"), LValue(M_PI));
  // The largest finite double, so infinity is still greater.
  m.AsTable()->rawSetString(L->NewString("huge"), LValue(1.7976931348623157e308));
  L->Push(m);
  return 1;
}

}  // namespace lua
