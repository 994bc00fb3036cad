/* The double pole's physics for benchmarks/tasks.py, compiled on first use:
 * a success takes 200,000 Runge-Kutta steps, which Python spends most of a
 * search's time on.  Every expression is written in the order tasks.py
 * evaluates it and built without contraction into fused multiply-adds, so
 * that both give the same numbers to the last bit (tests/python check it). */
#include <math.h>

/* The constants are tasks.py's, handed over by double_pole_constants. */
static double GRAVITY, CART_MASS, M1, M2, L1, L2, ML1, ML2, CART_FRICTION, POLE_FRICTION, FORCE, TAU, TRACK_LIMIT,
    ANGLE_LIMIT;
static int RK4_STEPS_PER_ACTION;

void double_pole_constants(const double* c, int rk4_steps_per_action) {
    GRAVITY = c[0], CART_MASS = c[1], M1 = c[2], M2 = c[3], L1 = c[4], L2 = c[5], ML1 = c[6], ML2 = c[7];
    CART_FRICTION = c[8], POLE_FRICTION = c[9], FORCE = c[10], TAU = c[11], TRACK_LIMIT = c[12], ANGLE_LIMIT = c[13];
    RK4_STEPS_PER_ACTION = rk4_steps_per_action;
}

static void accelerations(double force, double x_dot, double theta1, double theta1_dot, double theta2,
                          double theta2_dot, double out[3]) {
    const double sin1 = sin(theta1), cos1 = cos(theta1), sin2 = sin(theta2), cos2 = cos(theta2);
    const double friction1 = POLE_FRICTION * theta1_dot / ML1;
    const double friction2 = POLE_FRICTION * theta2_dot / ML2;
    const double f1 = ML1 * theta1_dot * theta1_dot * sin1 + 0.75 * M1 * cos1 * (friction1 + GRAVITY * sin1);
    const double f2 = ML2 * theta2_dot * theta2_dot * sin2 + 0.75 * M2 * cos2 * (friction2 + GRAVITY * sin2);
    const double mass = CART_MASS + M1 * (1.0 - 0.75 * cos1 * cos1) + M2 * (1.0 - 0.75 * cos2 * cos2);
    const double cart_friction = x_dot > 0.0 ? CART_FRICTION : x_dot < 0.0 ? -CART_FRICTION : 0.0;
    const double x_acc = (force - cart_friction + f1 + f2) / mass;
    out[0] = x_acc;
    out[1] = -0.75 * (x_acc * cos1 + GRAVITY * sin1 + friction1) / L1;
    out[2] = -0.75 * (x_acc * cos2 + GRAVITY * sin2 + friction2) / L2;
}

static void rk4_step(double force, double s[6]) {
    const double x = s[0], v = s[1], a = s[2], w = s[3], b = s[4], u = s[5];
    const double tau = TAU, half = 0.5 * tau;
    double d1[3], d2[3], d3[3], d4[3];
    const double v1 = v, w1 = w, u1 = u;
    accelerations(force, v1, a, w1, b, u1, d1);
    const double v2 = v + half * d1[0], w2 = w + half * d1[1], u2 = u + half * d1[2];
    accelerations(force, v2, a + half * w1, w2, b + half * u1, u2, d2);
    const double v3 = v + half * d2[0], w3 = w + half * d2[1], u3 = u + half * d2[2];
    accelerations(force, v3, a + half * w2, w3, b + half * u2, u3, d3);
    const double v4 = v + tau * d3[0], w4 = w + tau * d3[1], u4 = u + tau * d3[2];
    accelerations(force, v4, a + tau * w3, w4, b + tau * u3, u4, d4);
    const double sixth = tau / 6.0;
    s[0] = x + sixth * (v1 + 2.0 * v2 + 2.0 * v3 + v4);
    s[1] = v + sixth * (d1[0] + 2.0 * d2[0] + 2.0 * d3[0] + d4[0]);
    s[2] = a + sixth * (w1 + 2.0 * w2 + 2.0 * w3 + w4);
    s[3] = w + sixth * (d1[1] + 2.0 * d2[1] + 2.0 * d3[1] + d4[1]);
    s[4] = b + sixth * (u1 + 2.0 * u2 + 2.0 * u3 + u4);
    s[5] = u + sixth * (d1[2] + 2.0 * d2[2] + 2.0 * d3[2] + d4[2]);
}

/* One action of the controller: pushes with the force of `output` for two
 * Runge-Kutta steps of state[0..5].  Returns 1 when the output is not a
 * number or the cart or a pole is out of bounds; otherwise 0, with the
 * step's jiggle (|x| + |x'| + |theta1| + |theta1'|) in state[6]. */
int double_pole_act(double* state, double output) {
    if (isnan(output)) return 1;
    const double wanted = 2.0 * output - 1.0;
    const double below = wanted < 1.0 ? wanted : 1.0;
    const double force = FORCE * (below > -1.0 ? below : -1.0);
    for (int i = 0; i < RK4_STEPS_PER_ACTION; ++i) rk4_step(force, state);
    if (!(fabs(state[0]) <= TRACK_LIMIT && fabs(state[2]) <= ANGLE_LIMIT && fabs(state[4]) <= ANGLE_LIMIT)) return 1;
    state[6] = fabs(state[0]) + fabs(state[1]) + fabs(state[2]) + fabs(state[3]);
    return 0;
}
