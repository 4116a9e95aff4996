#pragma once
// Gaussian integrals with libcint's calling conventions, evaluated by libint2.
//
// The rest of the library (and future derivative integrals) speaks libcint's language:
//   atm  6 ints per atom:  [0] nuclear charge, [1] env offset of x,y,z, [2..5] 0 (point nucleus)
//   bas  8 ints per shell: [0] atom, [1] l, [2] nprim, [3] ncontr (= 1), [4] kappa,
//                          [5] env offset of the exponents, [6] env offset of the coefficients, [7] 0
//   env  doubles; user parameters start at offset 20 (PTR_ENV_START).
// The coefficients in env are used as given: for a normalised shell they already hold
// c * CINTgto_norm(l, a). Output blocks run first shell index fastest. Spherical shells:
// p in the order x, y, z; l >= 2 real solid harmonics m = -l..l (no Condon-Shortley phase),
// each unit-normalised when the radial part is. Cartesian shells: xx, xy, xz, yy, yz, zz, ...
// (x exponent descending, then y), all components sharing one radial factor.
//
// Every integral function returns 0 only when the whole block is zero, and writes the whole
// block in every case. Limits: one-electron and four-centre l <= 5, (P|Q) l <= 7, (ij|P)
// l <= 5 for i and j and l <= 7 for P; a shell with more than one contraction is refused. Violations throw
// std::invalid_argument. All functions are thread-safe: each thread owns its libint2 engines.
//
// Beyond libcint: the *_mixed calls take a per-shell choice of spherical or Cartesian
// functions (a basis read as Cartesian with spherical fitting functions appended needs both
// in one quartet), and the one-electron calls accept an optimizer too, so that hot loops never
// rebuild a shell.

#include "nivra/export.hpp"

namespace libint2 {
struct Shell;
}

namespace nivra {
namespace cint {

constexpr int ATM_SLOTS = 6;
constexpr int BAS_SLOTS = 8;
constexpr int PTR_ENV_START = 20;
constexpr int CHARGE_OF = 0;
constexpr int PTR_COORD = 1;
constexpr int NUC_MOD_OF = 2;
constexpr int ATOM_OF = 0;
constexpr int ANG_OF = 1;
constexpr int NPRIM_OF = 2;
constexpr int NCTR_OF = 3;
constexpr int KAPPA_OF = 4;
constexpr int PTR_EXP = 5;
constexpr int PTR_COEFF = 6;

constexpr int MAX_L_4C = 5;    // one-electron and four-centre integrals, i and j of (ij|P)
constexpr int MAX_L_23C = 7;   // (P|Q), and P of (ij|P)

// Opaque: the shells converted once for the integral back end, the nuclear charges and the
// sizes the per-thread engines need.
struct CINTOpt;

// The libint2 shell that every call of this layer evaluates for shell s, Cartesian when cart
// is set (p shells are always Cartesian): the base of derivative integrals, which need the
// very functions the plain integrals use. Starts libint2 on first use; the caller includes
// <libint2.hpp> to use the result.
NIVRA_API libint2::Shell libint_shell(int s, const int* atm, const int* bas, const double* env, bool cart);

// Radial normalisation of r^n exp(-a r^2): [Gamma(n+3/2) / (2 (2a)^(n+3/2))]^(-1/2).
NIVRA_API double CINTgto_norm(int n, double a);
// Functions of shell bas_id: 2l+1 (spherical) or (l+1)(l+2)/2 (Cartesian), times ncontr.
NIVRA_API int CINTcgto_spheric(int bas_id, const int* bas);
NIVRA_API int CINTcgto_cart(int bas_id, const int* bas);

// <i|j>, <i|-1/2 nabla^2|j>, <i| sum_A -Z_A/|r-R_A| |j>; out[a + di*b].
NIVRA_API int cint1e_ovlp_sph(double* out, const int* shls, const int* atm, int natm, const int* bas,
                              int nbas, const double* env);
NIVRA_API int cint1e_kin_sph(double* out, const int* shls, const int* atm, int natm, const int* bas,
                             int nbas, const double* env);
NIVRA_API int cint1e_nuc_sph(double* out, const int* shls, const int* atm, int natm, const int* bas,
                             int nbas, const double* env);
NIVRA_API int cint1e_ovlp_cart(double* out, const int* shls, const int* atm, int natm, const int* bas,
                               int nbas, const double* env);
NIVRA_API int cint1e_kin_cart(double* out, const int* shls, const int* atm, int natm, const int* bas,
                              int nbas, const double* env);
NIVRA_API int cint1e_nuc_cart(double* out, const int* shls, const int* atm, int natm, const int* bas,
                              int nbas, const double* env);

// (ij|kl); out[a + di*(b + dj*(c + dk*d))]. opt may be null.
NIVRA_API void cint2e_sph_optimizer(CINTOpt** opt, const int* atm, int natm, const int* bas, int nbas,
                                    const double* env);
NIVRA_API void cint2e_cart_optimizer(CINTOpt** opt, const int* atm, int natm, const int* bas, int nbas,
                                     const double* env);
NIVRA_API void CINTdel_optimizer(CINTOpt** opt);
NIVRA_API int cint2e_sph(double* out, const int* shls, const int* atm, int natm, const int* bas, int nbas,
                         const double* env, const CINTOpt* opt);
NIVRA_API int cint2e_cart(double* out, const int* shls, const int* atm, int natm, const int* bas, int nbas,
                          const double* env, const CINTOpt* opt);

// (P|Q); out[p + dP*q].
NIVRA_API int cint2c2e_sph(double* out, const int* shls, const int* atm, int natm, const int* bas, int nbas,
                           const double* env, const CINTOpt* opt);
NIVRA_API int cint2c2e_cart(double* out, const int* shls, const int* atm, int natm, const int* bas,
                            int nbas, const double* env, const CINTOpt* opt);

// (ij|P); out[a + di*(b + dj*p)].
NIVRA_API int cint3c2e_sph(double* out, const int* shls, const int* atm, int natm, const int* bas, int nbas,
                           const double* env, const CINTOpt* opt);
NIVRA_API int cint3c2e_cart(double* out, const int* shls, const int* atm, int natm, const int* bas,
                            int nbas, const double* env, const CINTOpt* opt);

// ---- mixed spherical/Cartesian shells -------------------------------------------------------
// cart[s] != 0 makes shell s Cartesian; cart == nullptr means every shell is spherical.
// An optimizer remembers the form of every shell it converted; a call uses a cached shell only
// where its form matches the one asked for and converts the others on the fly. An optimizer
// must be used with the atm/bas/env arrays it was built from.
NIVRA_API void CINTmixed_optimizer(CINTOpt** opt, const int* atm, int natm, const int* bas, int nbas,
                                   const double* env, const unsigned char* cart);
NIVRA_API int CINTcgto_mixed(int bas_id, const int* bas, const unsigned char* cart);
NIVRA_API int cint1e_ovlp_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas,
                                int nbas, const double* env, const CINTOpt* opt, const unsigned char* cart);
NIVRA_API int cint1e_kin_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas,
                               int nbas, const double* env, const CINTOpt* opt, const unsigned char* cart);
NIVRA_API int cint1e_nuc_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas,
                               int nbas, const double* env, const CINTOpt* opt, const unsigned char* cart);
NIVRA_API int cint2e_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas, int nbas,
                           const double* env, const CINTOpt* opt, const unsigned char* cart);
// (ij|kl) like cint2e_mixed, but primitive quartets whose estimated magnitude falls below
// `precision` are left out (values below machine epsilon count as epsilon, the full precision
// of every other call). For builds that weight each block by a density: an integral dropped
// below precision then changes the result by less than precision times that weight.
NIVRA_API int cint2e_mixed_screened(double* out, const int* shls, const int* atm, int natm, const int* bas,
                                    int nbas, const double* env, const CINTOpt* opt, const unsigned char* cart,
                                    double precision);
NIVRA_API int cint2c2e_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas,
                             int nbas, const double* env, const CINTOpt* opt, const unsigned char* cart);
NIVRA_API int cint3c2e_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas,
                             int nbas, const double* env, const CINTOpt* opt, const unsigned char* cart);

// Each thread keeps its repulsion engines between calls. Work that has finished its integrals
// hands them back: the calling thread and a team of the size the load allows free theirs (a
// thread left out frees its own next time). From inside a parallel region only the calling
// thread's engines go.
NIVRA_API void release_team_engines();

}  // namespace cint
}  // namespace nivra
