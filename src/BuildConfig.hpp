#pragma once
// The build flavour, fixed at build time: the desktop build shows a window,
// the headless build serves in the foreground.

enum class ProductType { BOUND, UNBOUND };

#ifndef VANTRO_PRODUCT_TYPE
#error "VANTRO_PRODUCT_TYPE must be defined by the build (BOUND or UNBOUND)"
#endif

struct BuildConfig {
    static constexpr ProductType productType = ProductType::VANTRO_PRODUCT_TYPE;
};
