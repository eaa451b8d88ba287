-- The cluster of bench/sub_bench.sh: three online nodes on loopback addresses where nothing
-- listens, four sing-box inbounds hosted on the main server and every node, and one user with
-- all of them (credentials set, so fetches write nothing). Plain SQL for SQLite and PostgreSQL.
INSERT INTO node (id, name, ip_address, ssh_password, openvpn_port, protocol, status,
                  show_main_config, display_order, communication_method)
VALUES (1, 'Node A', '127.0.185.1', 'x', '1194', 'udp', 'online', TRUE, 1, 'agent'),
       (2, 'Node B', '127.0.185.2', 'x', '1194', 'udp', 'online', TRUE, 2, 'agent'),
       (3, 'Node C', '127.0.185.3', 'x', '1194', 'udp', 'online', TRUE, 3, 'agent');
INSERT INTO singbox_inbound (id, tag, type, listen_port, security, is_active, display_name,
                             transport, transport_path)
VALUES (1, 'vless-ws', 'vless', 2053, 'none', TRUE, 'VLESS', 'ws', '/ws'),
       (2, 'vmess-tcp', 'vmess', 2083, 'none', TRUE, 'VMess', NULL, NULL),
       (3, 'trojan-tcp', 'trojan', 2087, 'none', TRUE, 'Trojan', NULL, NULL),
       (4, 'hy2', 'hysteria2', 8443, 'none', TRUE, 'Hysteria', NULL, NULL);
INSERT INTO singbox_server_association (inbound_id, server_identifier)
SELECT i.id, s.name
FROM singbox_inbound i,
     (SELECT 'main' AS name UNION ALL SELECT 'node_1' UNION ALL SELECT 'node_2'
      UNION ALL SELECT 'node_3') s;
INSERT INTO "user" (username, token_salt, enable_openvpn, enable_l2tp, enable_cisco, enable_wg1,
                    enable_singbox, allowed_nodes, allowed_singbox_inbounds, singbox_uuid,
                    singbox_password, download_bytes, upload_bytes, data_limit, data_limit_unit,
                    max_clients)
VALUES ('benchuser', 'bench', TRUE, FALSE, FALSE, FALSE, TRUE, '1,2,3',
        '["vless-ws", "vmess-tcp", "trojan-tcp", "hy2"]', '6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4',
        'YmVuY2gtcGFzc3dvcmQtMTY=', 1000, 5000, 10, 'GB', 0);
