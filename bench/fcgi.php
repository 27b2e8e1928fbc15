<?php
// The deck as a PHP page under php-fpm: the same body; PHP writes its own header block.
header_remove('X-Powered-By');
header('Content-Type: text/vnd.wap.wml');
header('Content-Length: ' . filesize(__DIR__ . '/deck.wml'));
readfile(__DIR__ . '/deck.wml');
