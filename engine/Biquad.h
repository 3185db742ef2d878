#pragma once

// One second-order filter section in transposed direct form II. The
// coefficients are normalised so that a0 is 1; a default section passes its
// input unchanged. Everything runs in double so that low corners at high
// sample rates keep their precision.
struct Biquad
{
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double z1 = 0.0;
    double z2 = 0.0;

    double process(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x + z2 - a1 * y;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void resetState()
    {
        z1 = 0.0;
        z2 = 0.0;
    }

    // Replaces the coefficients, keeping the state. A zero a0 (a degenerate
    // design) turns the section back into a default, pass-through one.
    void setCoefficients(double nb0, double nb1, double nb2, double na0, double na1, double na2)
    {
        if (na0 == 0.0) {
            *this = Biquad();
            return;
        }
        b0 = nb0 / na0;
        b1 = nb1 / na0;
        b2 = nb2 / na0;
        a1 = na1 / na0;
        a2 = na2 / na0;
    }
};
