<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>About</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>PADX42 SERVER</source>
        <translation>PADX42 SERVER</translation>
    </message>
</context>
<context>
    <name>ChatServer</name>
    <message>
        <source>重复连接！</source>
        <translation>Already connected!</translation>
    </message>
    <message>
        <source>已有网页连接,请刷新网页！</source>
        <translation>A web page is connected already. Please reload the page!</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>设备打开失败！</source>
        <translation>The signature pad could not be opened!</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>PADX 42</source>
        <translation>PADX 42</translation>
    </message>
    <message>
        <source>关于...</source>
        <translation>About...</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>server-42</source>
        <translation>server-42</translation>
    </message>
    <message>
        <source>欢迎使用此程序</source>
        <translation>Welcome to this program</translation>
    </message>
</context>
</TS>
