-- The shared device history: what every technician's laptop sends of its device history, kept in
-- append-only tables of the schema veltrano. `veltr history server-init` applies this file (and
-- the later ones, each once, in the order of their numbers); so may psql, as long as the version
-- row at its end goes in with it.
--
-- Every row is one event as a laptop recorded it and is never changed. A laptop sends a row again
-- after a sync it did not see end: the primary keys hold the row's own name (its sender, this
-- laptop's id and what the laptop calls the row), and the insert that finds it there does
-- nothing. The times are UTC, as the laptop's clock had them; laptop_clock is that clock at the
-- moment the row was sent and received_at the server's, so a clock that was off shows (the
-- generated clock_offset) and the event's time is corrected by it where it is more than five
-- minutes (seen_at, event_at).

CREATE SCHEMA IF NOT EXISTS veltrano;

CREATE TABLE veltrano.schema_migrations (
  version integer PRIMARY KEY,
  name text NOT NULL,
  applied_at timestamptz NOT NULL DEFAULT now()
);

-- Each technician logs in with a role of their own that is a member of this one.
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'veltrano_technician') THEN
    CREATE ROLE veltrano_technician NOLOGIN;
  END IF;
END
$$;

-- A device as a laptop last knew it: one row per change of its record there (revision).
CREATE TABLE veltrano.devices (
  technician text NOT NULL DEFAULT current_user,
  laptop_id text NOT NULL,
  laptop text NOT NULL,
  os_user text NOT NULL,
  revision bigint NOT NULL,
  type text NOT NULL,
  serial_number text NOT NULL,
  hardware_version integer,
  uploader_version integer,
  logic_version integer,
  processor_version integer,
  user_text1 text NOT NULL DEFAULT '',
  user_text2 text NOT NULL DEFAULT '',
  port text NOT NULL DEFAULT '',
  port_path text NOT NULL DEFAULT '',
  usb_node text NOT NULL DEFAULT '',
  ip_address text NOT NULL DEFAULT '',
  first_seen timestamp,
  last_seen timestamp NOT NULL,
  laptop_clock timestamp NOT NULL,
  received_at timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  clock_offset interval GENERATED ALWAYS AS (laptop_clock - received_at) STORED,
  seen_at timestamp GENERATED ALWAYS AS (
    CASE WHEN abs(extract(epoch FROM laptop_clock - received_at)) > 300
         THEN last_seen - (laptop_clock - received_at) ELSE last_seen END) STORED,
  PRIMARY KEY (technician, laptop_id, type, serial_number, revision)
);
-- A device's records, the latest first (a serial number alone finds them too).
CREATE INDEX devices_by_device
  ON veltrano.devices (serial_number, type, seen_at DESC, received_at DESC);

-- A job once it ended (or was found interrupted), by the name its laptop gave it: the program
-- that ran it (writer) and its start.
CREATE TABLE veltrano.jobs (
  technician text NOT NULL DEFAULT current_user,
  laptop_id text NOT NULL,
  laptop text NOT NULL,
  os_user text NOT NULL,
  writer text NOT NULL,
  started_at timestamp NOT NULL,
  state text NOT NULL CHECK (state IN ('ended', 'interrupted')),
  kind text NOT NULL,
  type text NOT NULL DEFAULT '',
  serial_number text NOT NULL DEFAULT '',
  ended_at timestamp,
  package_folder text NOT NULL DEFAULT '',
  package_version integer,
  logic_before integer,
  processor_before integer,
  uploader_before integer,
  logic_after integer,
  processor_after integer,
  uploader_after integer,
  result_code integer,
  message text NOT NULL DEFAULT '',
  failing_step text NOT NULL DEFAULT '',
  failing_detail text NOT NULL DEFAULT '',
  trace_file text NOT NULL DEFAULT '',
  came_back boolean,
  laptop_clock timestamp NOT NULL,
  received_at timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  clock_offset interval GENERATED ALWAYS AS (laptop_clock - received_at) STORED,
  event_at timestamp GENERATED ALWAYS AS (
    CASE WHEN abs(extract(epoch FROM laptop_clock - received_at)) > 300
         THEN started_at - (laptop_clock - received_at) ELSE started_at END) STORED,
  PRIMARY KEY (technician, laptop_id, writer, started_at, state)
);
-- A device's jobs, the latest first; of one job found interrupted and later ended, the end
-- ('ended' sorts before 'interrupted').
CREATE INDEX jobs_by_device
  ON veltrano.jobs (serial_number, type, event_at DESC, state, received_at DESC);

-- Whether an upgraded device came back, told after its job was sent.
CREATE TABLE veltrano.came_back (
  technician text NOT NULL DEFAULT current_user,
  laptop_id text NOT NULL,
  laptop text NOT NULL,
  os_user text NOT NULL,
  writer text NOT NULL,
  started_at timestamp NOT NULL,
  came_back boolean NOT NULL,
  laptop_clock timestamp NOT NULL,
  received_at timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  clock_offset interval GENERATED ALWAYS AS (laptop_clock - received_at) STORED,
  PRIMARY KEY (technician, laptop_id, writer, started_at)
);

-- A technician reads every row and adds rows in their own name; nothing is ever updated or
-- deleted. received_at is the server's alone.
GRANT USAGE ON SCHEMA veltrano TO veltrano_technician;
GRANT SELECT ON veltrano.schema_migrations, veltrano.devices, veltrano.jobs, veltrano.came_back
  TO veltrano_technician;
GRANT INSERT (technician, laptop_id, laptop, os_user, revision, type, serial_number,
              hardware_version, uploader_version, logic_version, processor_version, user_text1,
              user_text2, port, port_path, usb_node, ip_address, first_seen, last_seen,
              laptop_clock)
  ON veltrano.devices TO veltrano_technician;
GRANT INSERT (technician, laptop_id, laptop, os_user, writer, started_at, state, kind, type,
              serial_number, ended_at, package_folder, package_version, logic_before,
              processor_before, uploader_before, logic_after, processor_after, uploader_after,
              result_code, message, failing_step, failing_detail, trace_file, came_back,
              laptop_clock)
  ON veltrano.jobs TO veltrano_technician;
GRANT INSERT (technician, laptop_id, laptop, os_user, writer, started_at, came_back, laptop_clock)
  ON veltrano.came_back TO veltrano_technician;

ALTER TABLE veltrano.devices ENABLE ROW LEVEL SECURITY;
ALTER TABLE veltrano.jobs ENABLE ROW LEVEL SECURITY;
ALTER TABLE veltrano.came_back ENABLE ROW LEVEL SECURITY;
CREATE POLICY technicians_read ON veltrano.devices FOR SELECT TO veltrano_technician USING (true);
CREATE POLICY technicians_read ON veltrano.jobs FOR SELECT TO veltrano_technician USING (true);
CREATE POLICY technicians_read ON veltrano.came_back FOR SELECT TO veltrano_technician
  USING (true);
CREATE POLICY own_rows ON veltrano.devices FOR INSERT TO veltrano_technician
  WITH CHECK (technician = current_user);
CREATE POLICY own_rows ON veltrano.jobs FOR INSERT TO veltrano_technician
  WITH CHECK (technician = current_user);
CREATE POLICY own_rows ON veltrano.came_back FOR INSERT TO veltrano_technician
  WITH CHECK (technician = current_user);

INSERT INTO veltrano.schema_migrations (version, name) VALUES (1, 'shared-history');
