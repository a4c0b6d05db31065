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
