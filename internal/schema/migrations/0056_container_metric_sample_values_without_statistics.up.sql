-- No statement chooses container samples by their values: every reader and
-- the rollups select them by server, container and time, and the planner
-- takes a fixed-width column's width from its type. Statistics of the nine
-- value columns were computed by every analyse of a sample partition (each
-- grows by a tenth between analyses while a fleet's first day fills it) and
-- read by no plan: the partitions keep them for their keys only.
ALTER TABLE container_metric_samples
    ALTER COLUMN cpu_percent SET STATISTICS 0,
    ALTER COLUMN mem_usage_bytes SET STATISTICS 0,
    ALTER COLUMN mem_limit_bytes SET STATISTICS 0,
    ALTER COLUMN mem_percent SET STATISTICS 0,
    ALTER COLUMN net_rx_bytes SET STATISTICS 0,
    ALTER COLUMN net_tx_bytes SET STATISTICS 0,
    ALTER COLUMN block_read_bytes SET STATISTICS 0,
    ALTER COLUMN block_write_bytes SET STATISTICS 0,
    ALTER COLUMN pids SET STATISTICS 0;
