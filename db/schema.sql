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

-- The Stripe subscriptions the billing webhook has seen, per customer, so that events delivered late or out
-- of order cannot put a user on a plan their subscriptions no longer give. One row per customer: the webhook
-- changes it with an upsert, which waits for any other delivery changing the same customer and then sees
-- its outcome, so deliveries for one customer cannot decide on what each other has not yet written.
CREATE TABLE IF NOT EXISTS billing_customers (
    customer_id         text PRIMARY KEY,
    live_subscriptions  text[] NOT NULL DEFAULT '{}',
    ended_subscriptions text[] NOT NULL DEFAULT '{}'
);
