-- The portal's users table, as far as local runs and tests need it.
CREATE TABLE IF NOT EXISTS users (
    id                 bigserial PRIMARY KEY,
    keycloak_sub       text,
    email              text,
    plan               text NOT NULL DEFAULT 'free',
    stripe_customer_id text,
    created_at         timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS users_keycloak_sub_idx ON users (keycloak_sub);
CREATE INDEX IF NOT EXISTS users_stripe_customer_id_idx ON users (stripe_customer_id);

-- Every Stripe subscription the billing webhook has seen, so that events delivered late or out of order
-- cannot put a user on a plan their subscriptions no longer give.
CREATE TABLE IF NOT EXISTS billing_subscriptions (
    subscription_id text PRIMARY KEY,
    customer_id     text NOT NULL,
    ended           boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS billing_subscriptions_customer_id_idx ON billing_subscriptions (customer_id);
